<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title><% ERR_TITLE %> · <% LIN_PRODUCT_NAME %></title>
<link rel="stylesheet" href="/template.css">
<link rel="icon" href="data:,">
</head>
<body>
<header class="top"><strong><% LIN_PRODUCT_NAME %></strong></header>
<main>
<section class="login">
<h1 id="title"><% ERR_TITLE %></h1>
<div id="message"><% ERR_MSG %></div>
<div class="actions"><a class="button" id="continue" href="<% ERR_PATH %>">Continue</a></div>
</section>
</main>
<script src="/message.js"></script>
</body>
</html>
