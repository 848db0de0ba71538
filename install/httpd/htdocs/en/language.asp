<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Language · <% LIN_PRODUCT_NAME %></title>
<link rel="stylesheet" href="/template.css">
<link rel="icon" href="data:,">
</head>
<body data-level="<% LIN_LOGIN_LEVEL %>" data-token="<% SYS_UCTOKEN %>">
<header class="top"><strong><% LIN_PRODUCT_NAME %></strong><span><% SUM_HOST_NAME %></span><span class="who"><span data-who>Account</span> · <a href="/logout.asp">Log out</a></span></header>
<nav class="menu" aria-label="Menu"><a href="/en/device/menu.asp">Menu</a></nav>
<main>
<h1>Language</h1>
<section>
<form method="post" action="/en/language.asp">
<input type="hidden" name="SYS_UCTOKEN" value="">
<fieldset>
<label>Language of the event texts
<select name="LANG" data-value="<% LIN_LANG %>">
<option value="0">English</option>
<option value="1">Traditional Chinese</option>
<option value="2">Simplified Chinese</option>
<option value="3">Polish</option>
</select></label>
</fieldset>
<div class="actions"><button type="submit">Apply</button></div>
</form>
</section>
</main>
<script src="/app.js"></script>
</body>
</html>
