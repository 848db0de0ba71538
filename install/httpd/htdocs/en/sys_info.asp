<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>System information · <% LIN_PRODUCT_NAME %></title>
<link rel="stylesheet" href="/template.css">
<link rel="icon" href="data:,">
</head>
<body data-level="<% LIN_LOGIN_LEVEL %>" data-token="<% SYS_UCTOKEN %>">
<header class="top"><strong><% LIN_PRODUCT_NAME %></strong><span><% SUM_HOST_NAME %></span><span class="who"><span data-who>Account</span> · <a href="/logout.asp">Log out</a></span></header>
<nav class="menu" aria-label="Menu"><a href="/en/device/menu.asp">Menu</a></nav>
<main>
<h1>System information</h1>
<section>
<dl class="facts" data-min-level="2">
<dt>Name</dt><dd><% INF_NAME %></dd>
<dt>Location</dt><dd><% INF_LOCATION %></dd>
<dt>Contact</dt><dd><% INF_CONTACTOR %></dd>
<dt>Description</dt><dd><% INF_DESCRIPTION %></dd>
<dt>Install date</dt><dd><% INF_INSTALL_DATE %></dd>
</dl>
<form data-answer="inline" method="post" action="/en/sys_info.asp" data-max-level="1">
<input type="hidden" name="SYS_UCTOKEN" value="">
<fieldset>
<label>Name <input type="text" name="INF_NAME" value="<% INF_NAME %>" maxlength="32"></label>
<label>Location <input type="text" name="INF_LOCATION" value="<% INF_LOCATION %>" maxlength="64"></label>
<label>Contact <input type="text" name="INF_CONTACTOR" value="<% INF_CONTACTOR %>" maxlength="32"></label>
<label>Description <input type="text" name="INF_DESCRIPTION" value="<% INF_DESCRIPTION %>" maxlength="128"></label>
<label>Install date <input type="text" name="INF_INSTALL_DATE" value="<% INF_INSTALL_DATE %>" maxlength="32" placeholder="MM/DD/YYYY"></label>
</fieldset>
<div class="actions"><button type="submit">Save</button></div>
</form>
<p class="muted">Software version <% LIN_SWVER %> · address <% LIN_DEVICE_IP %></p>
</section>
</main>
<script src="/app.js"></script>
</body>
</html>
