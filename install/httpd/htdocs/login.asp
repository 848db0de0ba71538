<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Log in · <% LIN_PRODUCT_NAME %></title>
<link rel="stylesheet" href="/template.css">
<link rel="icon" href="data:,">
</head>
<body>
<header class="top"><strong><% LIN_PRODUCT_NAME %></strong><span>Power protection agent</span></header>
<main>
<section class="login">
<h1>Log in</h1>
<form id="login" method="post" action="/tarvo/login" data-challenge="<% LIN_CHALLENGE_VALUE %>" autocomplete="off">
<fieldset>
<label>Account <input type="text" name="Username" maxlength="32" required></label>
<label>Password <input type="password" id="password" maxlength="32"></label>
<input type="hidden" name="Response" value="">
<input type="hidden" name="Challenge" value="">
</fieldset>
<div class="actions"><button type="submit">Log in</button></div>
</form>
<p class="muted">The password itself is never sent: the page sends a digest made with a one-minute challenge.</p>
</section>
</main>
<script src="/lib/md5/md5.js"></script>
<script src="/login.js"></script>
</body>
</html>
