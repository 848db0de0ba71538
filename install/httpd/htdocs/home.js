// After a login: straight on to the status page, which names the accounts
// that still have their first password for the administrator. Without the
// script this page offers a link on.
'use strict';

(function () {
  location.replace('/en/device/index.asp');
})();
