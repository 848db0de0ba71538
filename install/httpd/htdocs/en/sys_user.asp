<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Accounts · <% LIN_PRODUCT_NAME %></title>
<link rel="stylesheet" href="/template.css">
<link rel="icon" href="data:,">
</head>
<body data-level="<% LIN_LOGIN_LEVEL %>" data-token="<% SYS_UCTOKEN %>">
<header class="top"><strong><% LIN_PRODUCT_NAME %></strong><span><% SUM_HOST_NAME %></span><span class="who"><span data-who>Account</span> · <a href="/logout.asp">Log out</a></span></header>
<nav class="menu" aria-label="Menu"><a href="/en/device/menu.asp">Menu</a></nav>
<main>
<h1>Accounts</h1>
<form data-answer="inline" method="post" action="/en/sys_user.asp" data-max-level="0">
<input type="hidden" name="SYS_UCTOKEN" value="">
<section>
<h2>Administrator (all settings)</h2>
<fieldset>
<label>Account <input type="text" name="USR_ACCOUNT1" value="<% USR_ACCOUNT1 %>" maxlength="16" required></label>
<label>New password <input type="password" name="USR_PASSWD1" value="<% USR_PASSWD1 %>" maxlength="32" autocomplete="new-password" placeholder="unchanged"></label>
</fieldset>
</section>
<section>
<h2>Device manager (device settings)</h2>
<fieldset>
<label>Account <input type="text" name="USR_ACCOUNT2" value="<% USR_ACCOUNT2 %>" maxlength="16" required></label>
<label>New password <input type="password" name="USR_PASSWD2" value="<% USR_PASSWD2 %>" maxlength="32" autocomplete="new-password" placeholder="unchanged"></label>
</fieldset>
</section>
<section>
<h2>User (read only)</h2>
<fieldset>
<label>Account <input type="text" name="USR_ACCOUNT3" value="<% USR_ACCOUNT3 %>" maxlength="16" required></label>
<label>New password <input type="password" name="USR_PASSWD3" value="<% USR_PASSWD3 %>" maxlength="32" autocomplete="new-password" placeholder="unchanged"></label>
</fieldset>
</section>
<section>
<h2>Login lock</h2>
<fieldset>
<label class="check"><input type="checkbox" name="USR_LOCK" data-checked="<% USR_LOCK %>"> Lock an account after failed logins</label>
<label>Failed logins before the lock <input type="number" name="USR_RETRY" value="<% USR_RETRY %>" min="0" max="65535"></label>
<label>Lock time (minutes) <input type="number" name="USR_LTIME" value="<% USR_LTIME %>" min="0" max="65535"></label>
</fieldset>
<div class="actions"><button type="submit">Save</button></div>
</section>
</form>
</main>
<script src="/app.js"></script>
</body>
</html>
