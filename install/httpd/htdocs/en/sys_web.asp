<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Web access · <% LIN_PRODUCT_NAME %></title>
<link rel="stylesheet" href="/template.css">
<link rel="icon" href="data:,">
</head>
<body data-level="<% LIN_LOGIN_LEVEL %>" data-token="<% SYS_UCTOKEN %>">
<header class="top"><strong><% LIN_PRODUCT_NAME %></strong><span><% SUM_HOST_NAME %></span><span class="who"><span data-who>Account</span> · <a href="/logout.asp">Log out</a></span></header>
<nav class="menu" aria-label="Menu"><a href="/en/device/menu.asp">Menu</a></nav>
<main>
<h1>Web access</h1>
<form data-answer="inline" method="post" action="/en/sys_web.asp" enctype="multipart/form-data" data-max-level="0" data-restarts-listeners>
<input type="hidden" name="SYS_UCTOKEN" value="">
<section>
<h2>HTTP and HTTPS</h2>
<fieldset>
<div>HTTP
<label class="check"><input type="radio" name="HTTP_WEB" value="1" data-checked="<% WEB_HTTP_EN %>"> On</label>
<label class="check"><input type="radio" name="HTTP_WEB" value="0" data-checked="<% WEB_HTTP_DIS %>"> Off</label></div>
<label>HTTP port <input type="number" name="WEB_HTTP_PORT" value="<% WEB_HTTP_PORT %>" min="1" max="65535"></label>
<div>HTTPS
<label class="check"><input type="radio" name="HTTPS_WEB" value="1" data-checked="<% WEB_HTTPS_EN %>"> On</label>
<label class="check"><input type="radio" name="HTTPS_WEB" value="0" data-checked="<% WEB_HTTPS_DIS %>"> Off</label></div>
<label>HTTPS port <input type="number" name="WEB_HTTPS_PORT" value="<% WEB_HTTPS_PORT %>" min="1" max="65535"></label>
<div>Send HTTP visitors to HTTPS
<label class="check"><input type="radio" name="WEB_FORCEHTTPS" value="1" data-checked="<% WEB_FORCEHTTPS_EN %>"> On</label>
<label class="check"><input type="radio" name="WEB_FORCEHTTPS" value="0" data-checked="<% WEB_FORCEHTTPS_DIS %>"> Off</label></div>
<label>Status page refresh (seconds) <input type="number" name="WEB_REFRESH" value="<% WEB_REFRESH %>" min="1" max="65535"></label>
</fieldset>
<p class="muted">Changing a port or switching a protocol restarts the web listeners; the page then reloads from its new address.</p>
</section>
<section>
<h2>HTTPS certificate</h2>
<dl class="facts">
<dt>Subject</dt><dd id="cert-subject"><% WEB_CERT_SUBJECT %></dd>
<dt>Valid until</dt><dd id="cert-expiry"><% WEB_CERT_EXPIRY %></dd>
</dl>
<fieldset>
<label>PEM file with certificate and private key <input type="file" name="WEB_SSLCERT" accept=".pem"></label>
</fieldset>
<p class="muted">Leave it empty to keep the current certificate.</p>
</section>
<section>
<div class="actions"><button type="submit">Save</button></div>
</section>
</form>
</main>
<script src="/app.js"></script>
</body>
</html>
