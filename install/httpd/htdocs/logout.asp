<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta http-equiv="refresh" content="3;url=/login.asp">
<title>Logged out</title>
<link rel="stylesheet" href="/template.css">
<link rel="icon" href="data:,">
</head>
<body>
<header class="top"><strong>Power protection agent</strong></header>
<main>
<section class="login">
<h1>Logged out</h1>
<p>Your session has ended. <a href="/login.asp">Log in again</a>.</p>
</section>
</main>
</body>
</html>
