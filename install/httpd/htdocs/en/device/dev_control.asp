<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Control · <% LIN_PRODUCT_NAME %></title>
<link rel="stylesheet" href="/template.css">
<link rel="icon" href="data:,">
</head>
<body data-level="<% LIN_LOGIN_LEVEL %>" data-token="<% SYS_UCTOKEN %>">
<header class="top"><strong><% LIN_PRODUCT_NAME %></strong><span><% SUM_HOST_NAME %></span><span class="who"><span data-who>Account</span> · <a href="/logout.asp">Log out</a></span></header>
<nav class="menu" aria-label="Menu"><a href="/en/device/menu.asp">Menu</a></nav>
<main>
<h1>Control</h1>
<section id="countdown-card">
<h2>Shutdown countdown</h2>
<div class="countdown" id="countdown" data-seconds="<% SUM_OS_COUNTDOWN %>" data-hold="<% SUM_OS_CANCEL %>">—</div>
<p id="countdown-state" class="muted"></p>
</section>
<form data-answer="inline" method="post" action="/en/device/dev_control.asp" data-max-level="1">
<input type="hidden" name="SYS_UCTOKEN" value="">
<section>
<h2>Countdown</h2>
<p class="muted" id="hold-state">Holding stops the countdown where it is; releasing lets it go on.</p>
<div class="actions"><button type="submit" name="SHUT_CANCEL" value="1" id="hold">Hold or release the countdown</button></div>
</section>
<section>
<h2>Notices</h2>
<div class="actions"><button type="submit" name="PAUSE_BROAD" value="1" class="secondary">Stop repeating the user notices</button></div>
</section>
<section>
<h2>Test traps</h2>
<p class="muted">Sends a power-failure or power-restored trap of the first source to the trap forwarding targets.</p>
<div class="actions">
<button type="submit" name="SIM_POWERFAIL" value="1" class="secondary">Forward a power failure</button>
<button type="submit" name="SIM_POWERRESTORE" value="1" class="secondary">Forward a power restore</button>
</div>
</section>
</form>
<section data-max-level="0">
<h2>Fire drill</h2>
<p class="muted">Shows what a power failure would do on this host, in order and with its times, without doing any of it.</p>
<div class="actions"><a class="button secondary" href="/en/device/dev_drill.asp" id="run-drill">Run drill</a></div>
</section>
</main>
<script src="/app.js"></script>
</body>
</html>
