// Login by challenge and response: the form sends the account name and the
// MD5 digest (lowercase hex) of account name, password and the page's
// challenge, and the challenge itself (the agent keeps no copy of it). The
// password field has no name, so it is never posted.
'use strict';

(function () {
  const form = document.getElementById('login');
  form.addEventListener('submit', () => {
    const user = form.elements.Username.value;
    const password = document.getElementById('password');
    form.elements.Challenge.value = form.dataset.challenge;
    form.elements.Response.value = window.md5(user + password.value + form.dataset.challenge);
    password.value = '';
  });
  form.elements.Username.focus();
})();
