<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Settings file · <% LIN_PRODUCT_NAME %></title>
<link rel="stylesheet" href="/template.css">
<link rel="icon" href="data:,">
</head>
<body data-level="<% LIN_LOGIN_LEVEL %>" data-token="<% SYS_UCTOKEN %>">
<header class="top"><strong><% LIN_PRODUCT_NAME %></strong><span><% SUM_HOST_NAME %></span><span class="who"><span data-who>Account</span> · <a href="/logout.asp">Log out</a></span></header>
<nav class="menu" aria-label="Menu"><a href="/en/device/menu.asp">Menu</a></nav>
<main>
<h1>Settings file</h1>
<form method="post" action="/en/sys_batch.asp" data-save-as="agent.ini" data-file="/tempage/agent.ini" data-max-level="0">
<input type="hidden" name="SYS_UCTOKEN" value="">
<section>
<h2>Download</h2>
<p class="muted">Saves every setting as agent.ini.</p>
<div class="actions"><button type="submit" name="DL_SYSTEM" value="1">Download agent.ini</button></div>
</section>
</form>
<form data-answer="inline" method="post" action="/en/sys_batch.asp" enctype="multipart/form-data" data-max-level="0">
<input type="hidden" name="SYS_UCTOKEN" value="">
<section>
<h2>Upload</h2>
<fieldset>
<label>A settings file saved from this page <input type="file" name="UL_F_SYSTEM" accept=".ini" required></label>
</fieldset>
<div class="actions"><button type="submit" name="UL_SYSTEM" value="1">Upload and apply</button></div>
</section>
</form>
</main>
<script src="/app.js"></script>
</body>
</html>
