<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Trap forwarding · <% LIN_PRODUCT_NAME %></title>
<link rel="stylesheet" href="/template.css">
<link rel="icon" href="data:,">
</head>
<body data-level="<% LIN_LOGIN_LEVEL %>" data-token="<% SYS_UCTOKEN %>">
<header class="top"><strong><% LIN_PRODUCT_NAME %></strong><span><% SUM_HOST_NAME %></span><span class="who"><span data-who>Account</span> · <a href="/logout.asp">Log out</a></span></header>
<nav class="menu" aria-label="Menu"><a href="/en/device/menu.asp">Menu</a></nav>
<main>
<h1>Trap forwarding</h1>
<section>
<p class="muted">Every accepted trap is sent on to these managers.</p>
<div class="scroll"><table class="stack">
<thead><tr><th>#</th><th>Address</th><th>Port</th></tr></thead>
<tbody>
<% FWD_TARGET_LIST %>
</tbody>
</table></div>
<form data-answer="inline" method="post" action="/en/device/dev_iforward.asp" id="forward-editor" data-func="Func_Select" data-fields="FWD_TARGET_IP,FWD_TARGET_PORT" data-max-level="0">
<input type="hidden" name="SYS_UCTOKEN" value="">
<fieldset>
<label>Address <input type="text" name="FWD_TARGET_IP" maxlength="51" required></label>
<label>Port (UDP) <input type="number" name="FWD_TARGET_PORT" value="162" min="1" max="65535"></label>
</fieldset>
<div class="actions">
<button type="submit" name="FWD_TARGET_ADD1" data-op="FWD_TARGET_ADD">Add</button>
<button type="submit" name="FWD_TARGET_EDIT1" data-op="FWD_TARGET_EDIT" class="secondary">Change entry <span class="entry-number">1</span></button>
<button type="submit" name="FWD_TARGET_DEL1" data-op="FWD_TARGET_DEL" class="danger" formnovalidate>Delete entry <span class="entry-number">1</span></button>
</div>
</form>
</section>
</main>
<script src="/app.js"></script>
</body>
</html>
