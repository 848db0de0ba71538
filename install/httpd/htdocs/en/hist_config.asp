<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Log settings · <% LIN_PRODUCT_NAME %></title>
<link rel="stylesheet" href="/template.css">
<link rel="icon" href="data:,">
</head>
<body data-level="<% LIN_LOGIN_LEVEL %>" data-token="<% SYS_UCTOKEN %>">
<header class="top"><strong><% LIN_PRODUCT_NAME %></strong><span><% SUM_HOST_NAME %></span><span class="who"><span data-who>Account</span> · <a href="/logout.asp">Log out</a></span></header>
<nav class="menu" aria-label="Menu"><a href="/en/device/menu.asp">Menu</a></nav>
<main>
<h1>Log settings</h1>
<section>
<p>The event log keeps up to <% HCG_MAX_EVENTNUM %> entries; the oldest go first.</p>
<form data-answer="inline" method="post" action="/en/hist_config.asp" data-max-level="1">
<input type="hidden" name="SYS_UCTOKEN" value="">
<div class="actions"><button type="submit" name="CLEAR_LOG" value="1" class="danger" data-confirm="Delete every entry of the event log?">Clear the event log</button></div>
</form>
</section>
</main>
<script src="/app.js"></script>
</body>
</html>
