<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Diagnostics · <% LIN_PRODUCT_NAME %></title>
<link rel="stylesheet" href="/template.css">
<link rel="icon" href="data:,">
</head>
<body data-level="<% LIN_LOGIN_LEVEL %>" data-token="<% SYS_UCTOKEN %>">
<header class="top"><strong><% LIN_PRODUCT_NAME %></strong><span><% SUM_HOST_NAME %></span><span class="who"><span data-who>Account</span> · <a href="/logout.asp">Log out</a></span></header>
<nav class="menu" aria-label="Menu"><a href="/en/device/menu.asp">Menu</a></nav>
<main>
<h1>Diagnostics</h1>
<section>
<dl class="facts">
<dt>Sent</dt><dd><% DBG_TX_OK %> <% DBG_TX_ERR %></dd>
<dt>Received</dt><dd><% DBG_RX_OK %> <% DBG_RX_TIMEOUT %> <% DBG_RX_CSERR %> <% DBG_RX_OVERFLOW %> <% DBG_RX_PARSEERR %></dd>
<dt>Versions</dt><dd><% LIN_SWVER %> <% DBG_VER_OS %> <% DBG_VER_NMC %> <% DBG_VER_UPS %></dd>
</dl>
<form method="post" action="/debug.asp" data-max-level="0">
<div class="actions">
<button type="submit" name="DBG_REFRESH" value="1">Refresh</button>
<button type="submit" name="DBG_CLEAR" value="1" class="secondary">Clear</button>
<button type="submit" name="DBG_HOME" value="1" class="secondary">Home</button>
</div>
</form>
</section>
</main>
<script src="/app.js"></script>
</body>
</html>
