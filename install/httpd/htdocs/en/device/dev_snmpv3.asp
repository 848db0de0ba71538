<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>SNMP v3 · <% LIN_PRODUCT_NAME %></title>
<link rel="stylesheet" href="/template.css">
<link rel="icon" href="data:,">
</head>
<body data-level="<% LIN_LOGIN_LEVEL %>" data-token="<% SYS_UCTOKEN %>">
<header class="top"><strong><% LIN_PRODUCT_NAME %></strong><span><% SUM_HOST_NAME %></span><span class="who"><span data-who>Account</span> · <a href="/logout.asp">Log out</a></span></header>
<nav class="menu" aria-label="Menu"><a href="/en/device/menu.asp">Menu</a></nav>
<main>
<h1>SNMP v3</h1>
<form data-answer="inline" method="post" action="/en/device/dev_snmpv3.asp" data-max-level="0">
<input type="hidden" name="SYS_UCTOKEN" value="">
<section>
<h2>Context</h2>
<fieldset>
<label>Context name <input type="text" name="CFG_USM_CONTEXT" value="<% CFG_USM_CONTEXT %>" maxlength="16"></label>
</fieldset>
<div class="actions"><button type="submit" name="SUB_CONTEXT" value="1">Save</button></div>
</section>
</form>
<section>
<h2>Users</h2>
<div class="scroll"><table class="stack">
<thead><tr><th>#</th><th>User</th><th>Security</th><th>Authentication</th><th>Privacy</th><th>Permission</th></tr></thead>
<tbody>
<% USM_USER_LIST %>
</tbody>
</table></div>
<p class="muted">The first user is the manager: it can be neither changed nor deleted here.</p>
<form data-answer="inline" method="post" action="/en/device/dev_iusm.asp" id="usm-editor" data-func="Func_Select" data-fields="CFG_USM_USER,CFG_USM_SECURITY,CFG_USM_AUTH,CFG_USM_PRIV,CFG_USM_PERMISSION" data-max-level="0">
<input type="hidden" name="SYS_UCTOKEN" value="">
<fieldset>
<label>User <input type="text" name="CFG_USM_USER" maxlength="16" required></label>
<label>Security <select name="CFG_USM_SECURITY"><option value="0">No authentication</option><option value="1">Authentication</option><option value="2">Authentication and privacy</option></select></label>
<label>Authentication password (MD5) <input type="password" name="CFG_USM_AUTH" maxlength="16" placeholder="unchanged" autocomplete="new-password"></label>
<label>Privacy password (DES) <input type="password" name="CFG_USM_PRIV" maxlength="16" placeholder="unchanged" autocomplete="new-password"></label>
<label>Permission <select name="CFG_USM_PERMISSION"><option value="0">No access</option><option value="1">Read</option><option value="2">Read and write</option></select></label>
</fieldset>
<div class="actions">
<button type="submit" name="CFG_DEV_ADD1" data-op="CFG_DEV_ADD">Add</button>
<button type="submit" name="CFG_DEV_EDIT1" data-op="CFG_DEV_EDIT" class="secondary">Change entry <span class="entry-number">1</span></button>
<button type="submit" name="CFG_DEV_DEL1" data-op="CFG_DEV_DEL" class="danger" formnovalidate>Delete entry <span class="entry-number">1</span></button>
</div>
</form>
</section>
</main>
<script src="/app.js"></script>
</body>
</html>
