<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Event log · <% LIN_PRODUCT_NAME %></title>
<link rel="stylesheet" href="/template.css">
<link rel="icon" href="data:,">
</head>
<body data-level="<% LIN_LOGIN_LEVEL %>" data-token="<% SYS_UCTOKEN %>">
<header class="top"><strong><% LIN_PRODUCT_NAME %></strong><span><% SUM_HOST_NAME %></span><span class="who"><span data-who>Account</span> · <a href="/logout.asp">Log out</a></span></header>
<nav class="menu" aria-label="Menu"><a href="/en/device/menu.asp">Menu</a></nav>
<main>
<h1>Event log</h1>
<section>
<form method="post" action="/en/hist_log.asp" id="log-pages">
<p><strong id="log-view"><% LOG_PAGE %></strong></p>
<div class="actions" id="page-buttons">
<input type="submit" name="LOG_BUT0" value="&lt;&lt;" class="secondary">
<% LOG_BUTTON %>
<input type="submit" name="LOG_BUT6" value="&gt;&gt;" class="secondary">
</div>
</form>
</section>
<section>
<form method="post" action="/en/hist_log.asp" id="log-dates">
<fieldset class="grid">
<label>From (MM/DD/YYYY) <input type="text" name="LOG_FROM" value="<% LOG_FROM %>" maxlength="10"></label>
<label>To (MM/DD/YYYY) <input type="text" name="LOG_TO" value="<% LOG_TO %>" maxlength="10"></label>
</fieldset>
<div class="actions">
<button type="submit" name="BUT_APPLY" value="1">Show these dates</button>
</div>
</form>
<form method="post" action="/en/hist_log.asp" id="log-download" data-download="/tempage/event_log.csv">
<div class="actions"><button type="submit" name="DLLOG_BUT" value="1" class="secondary">Download the whole log (CSV)</button></div>
</form>
</section>
<section>
<form method="post" action="/en/hist_log.asp" id="log-levels" data-selected="<% LOG_SELECTID %>">
<fieldset class="checks">
<legend>Hide entries of these levels</legend>
<label class="check"><input type="checkbox" name="LOG_SELID0" value="1"> System</label>
<label class="check"><input type="checkbox" name="LOG_SELID1" value="1"> Information</label>
<label class="check"><input type="checkbox" name="LOG_SELID2" value="1"> Warning</label>
<label class="check"><input type="checkbox" name="LOG_SELID3" value="1"> Severity</label>
</fieldset>
<noscript><div class="actions"><button type="submit">Hide the ticked levels</button></div></noscript>
</form>
<p class="muted" id="log-shown"></p>
</section>
<section id="log-entries" data-src="/tempage/iframe_log.htm" aria-live="polite">
<noscript><p><a href="/tempage/iframe_log.htm">The entries of this page</a></p></noscript>
</section>
</main>
<script src="/app.js"></script>
<script src="/log.js"></script>
</body>
</html>
