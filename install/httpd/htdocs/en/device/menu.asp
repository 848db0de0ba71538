<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Menu · <% LIN_PRODUCT_NAME %></title>
<link rel="stylesheet" href="/template.css">
<link rel="icon" href="data:,">
</head>
<body data-level="<% LIN_LOGIN_LEVEL %>" data-token="<% SYS_UCTOKEN %>">
<header class="top"><strong><% LIN_PRODUCT_NAME %></strong><span><% SUM_HOST_NAME %></span><span class="who"><span data-who>Account</span> · <a href="/logout.asp">Log out</a></span></header>
<nav class="menu" aria-label="Menu"><a href="/en/device/menu.asp">Menu</a></nav>
<main>
<h1>Menu</h1>
<section>
<nav class="menu" aria-label="All pages"><a href="/en/device/index.asp">Status</a></nav>
</section>
</main>
<script src="/app.js"></script>
</body>
</html>
