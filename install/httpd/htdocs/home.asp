<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title><% LIN_PRODUCT_NAME %></title>
<link rel="stylesheet" href="/template.css">
<link rel="icon" href="data:,">
</head>
<body data-level="<% LIN_LOGIN_LEVEL %>" data-default-passwords="<% SYS_DFTPASSWRD %>">
<header class="top"><strong><% LIN_PRODUCT_NAME %></strong></header>
<main>
<section class="notice" id="default-passwords" hidden>
<h1>Default passwords</h1>
<p>These accounts still have the password they were installed with: <span id="accounts"></span>.
Change them on the <a href="/en/sys_user.asp">accounts page</a>.</p>
</section>
<p><a id="next" href="/en/device/index.asp">Continue to the status page</a></p>
</main>
<script src="/home.js"></script>
</body>
</html>
