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
<p class="muted">What the agent has received and sent since it started at <% DBG_SINCE %> (the same counts as its metrics).</p>
<dl class="facts" id="diagnostics">
<dt>Traps received</dt><dd><% DBG_TRAPS_ACCEPTED %> accepted, <% DBG_TRAPS_REFUSED %> refused (unknown sender, community or user, wrong digest, replayed or malformed)</dd>
<dt>Traps sent on</dt><dd><% DBG_TRAPS_FORWARDED %> to the forwarding targets</dd>
<dt>SNMP requests</dt><dd><% DBG_SNMP_REQUESTS %></dd>
<dt>Web answers</dt><dd><% DBG_WEB_REQUESTS %></dd>
<dt>Version</dt><dd><% LIN_SWVER %></dd>
</dl>
<form method="post" action="/debug.asp" data-max-level="0">
<div class="actions">
<button type="submit" name="DBG_REFRESH" value="1">Refresh</button>
<button type="submit" name="DBG_HOME" value="1" class="secondary">Home</button>
</div>
</form>
</section>
</main>
<script src="/app.js"></script>
</body>
</html>
