<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>SNMP v1 · <% LIN_PRODUCT_NAME %></title>
<link rel="stylesheet" href="/template.css">
<link rel="icon" href="data:,">
</head>
<body data-level="<% LIN_LOGIN_LEVEL %>" data-token="<% SYS_UCTOKEN %>">
<header class="top"><strong><% LIN_PRODUCT_NAME %></strong><span><% SUM_HOST_NAME %></span><span class="who"><span data-who>Account</span> · <a href="/logout.asp">Log out</a></span></header>
<nav class="menu" aria-label="Menu"><a href="/en/device/menu.asp">Menu</a></nav>
<main>
<h1>SNMP v1</h1>
<form data-answer="inline" method="post" action="/en/device/dev_snmpv1.asp" data-max-level="0">
<input type="hidden" name="SYS_UCTOKEN" value="">
<section>
<h2>SNMP agent</h2>
<fieldset>
<label>Port (UDP) <input type="number" name="CFG_SNMP_PORT" value="<% CFG_SNMP_PORT %>" min="1" max="65535"></label>
</fieldset>
<div class="actions"><button type="submit" name="SUB_PORT" value="1">Save</button></div>
</section>
</form>
<section>
<h2>Access by community</h2>
<div class="scroll"><table class="stack">
<thead><tr><th>#</th><th>Address</th><th>Community</th><th>Permission</th></tr></thead>
<tbody>
<% ACS_SOURCE_LIST %>
</tbody>
</table></div>
<form data-answer="inline" method="post" action="/en/device/dev_iaccess.asp" id="access-editor" data-func="Func_Select" data-fields="CFG_DEV_IP,CFG_DEV_COMM,CFG_DEV_PERMISSION" data-max-level="0">
<input type="hidden" name="SYS_UCTOKEN" value="">
<fieldset>
<label>Address <input type="text" name="CFG_DEV_IP" maxlength="51" required></label>
<label>Community <input type="text" name="CFG_DEV_COMM" maxlength="16"></label>
<label>Permission <select name="CFG_DEV_PERMISSION"><option value="0">No access</option><option value="1">Read</option><option value="2">Read and write</option></select></label>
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
