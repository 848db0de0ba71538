<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Fire drill · <% LIN_PRODUCT_NAME %></title>
<link rel="stylesheet" href="/template.css">
<link rel="icon" href="data:,">
</head>
<body data-level="<% LIN_LOGIN_LEVEL %>" data-token="<% SYS_UCTOKEN %>">
<header class="top"><strong><% LIN_PRODUCT_NAME %></strong><span><% SUM_HOST_NAME %></span><span class="who"><span data-who>Account</span> · <a href="/logout.asp">Log out</a></span></header>
<nav class="menu" aria-label="Menu"><a href="/en/device/menu.asp">Menu</a> · <a href="/en/device/dev_control.asp">Control</a></nav>
<main>
<h1>Fire drill</h1>
<section data-max-level="0">
<p class="muted">What a power failure reported by every configured UPS card would do on this host, step by step, with the time of each step: simulated with the saved settings, nothing was run and nothing was written. The preflight at the end lists what to change.</p>
<pre id="drill-report"><% DRL_REPORT %></pre>
<div class="actions"><a class="button" href="/en/device/dev_drill.asp">Run the drill again</a></div>
</section>
</main>
<script src="/app.js"></script>
</body>
</html>
