<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Status · <% LIN_PRODUCT_NAME %></title>
<link rel="stylesheet" href="/template.css">
<link rel="icon" href="data:,">
</head>
<body data-level="<% LIN_LOGIN_LEVEL %>" data-token="<% SYS_UCTOKEN %>" data-refresh="<% WEB_REFRESH %>" data-live="/api/status" data-default-passwords="<% SYS_DFTPASSWRD %>">
<header class="top"><strong><% LIN_PRODUCT_NAME %></strong><span><% SUM_HOST_NAME %></span><span class="who"><span data-who>Account</span> · <a href="/logout.asp">Log out</a></span></header>
<nav class="menu" aria-label="Menu"><a href="/en/device/menu.asp">Menu</a></nav>
<main>
<h1>Status</h1>
<div id="not-listening"><% SUM_SOCKET_NOTICE %></div>
<div class="grid">
<section id="countdown-card">
<h2>Shutdown countdown</h2>
<div class="countdown" id="countdown" data-seconds="<% SUM_OS_COUNTDOWN %>" data-hold="<% SUM_OS_CANCEL %>">—</div>
<p id="countdown-state" class="muted"></p>
<p data-max-level="1"><a href="/en/device/dev_control.asp">Hold or release the countdown</a></p>
</section>
<section>
<h2>This host</h2>
<dl class="facts">
<dt>Host</dt><dd><% SUM_HOST_NAME %></dd>
<dt>System</dt><dd><% SUM_OS_DESC %></dd>
<dt>At the end</dt><dd id="shut-type" data-shut-type="<% SUM_SHUT_TYPE %>"></dd>
<dt>Trap port</dt><dd>UDP <% SUM_TRAP_PORT %></dd>
<dt>Sources</dt><dd id="source-count"><% SUM_SOURCE_NUM %></dd>
<dt>Time</dt><dd id="agent-time"><% SYS_TIME %></dd>
</dl>
</section>
</div>
<section>
<h2>UPS sources</h2>
<div class="scroll"><table class="stack">
<thead><tr><th>Address</th><th data-max-level="0">Community</th><th>Severity</th><th>Alarms</th><th>Last trap</th><th>Poll</th><th>UPS values</th></tr></thead>
<tbody id="sources"></tbody>
</table></div>
</section>
<section>
<h2>Newest events</h2>
<div class="scroll"><table class="stack">
<thead><tr><th>Time</th><th>Level</th><th>Source</th><th>Event</th></tr></thead>
<tbody id="events"></tbody>
</table></div>
<p><a href="/en/hist_log.asp">Whole event log</a></p>
</section>
<template id="source-data">
<% SUM_SOURCE_LIST %>
</template>
<template id="log-data">
<% SUM_SLOG_LIST %>
</template>
</main>
<script src="/app.js"></script>
</body>
</html>
