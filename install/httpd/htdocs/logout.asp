<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Log out · <% LIN_PRODUCT_NAME %></title>
<link rel="stylesheet" href="/template.css">
<link rel="icon" href="data:,">
</head>
<body data-level="<% LIN_LOGIN_LEVEL %>" data-token="<% SYS_UCTOKEN %>">
<header class="top"><strong><% LIN_PRODUCT_NAME %></strong><span><% SUM_HOST_NAME %></span><span class="who"><span data-who>Account</span></span></header>
<main>
<section class="login">
<h1>Log out</h1>
<form id="logout" method="post" action="/logout.asp">
<input type="hidden" name="SYS_UCTOKEN" value="">
<p>End this session of the web interface.</p>
<div class="actions"><button type="submit">Log out</button></div>
</form>
</section>
</main>
<script src="/app.js"></script>
</body>
</html>
