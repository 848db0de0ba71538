<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Shutdown & sources · <% LIN_PRODUCT_NAME %></title>
<link rel="stylesheet" href="/template.css">
<link rel="icon" href="data:,">
</head>
<body data-level="<% LIN_LOGIN_LEVEL %>" data-token="<% SYS_UCTOKEN %>">
<header class="top"><strong><% LIN_PRODUCT_NAME %></strong><span><% SUM_HOST_NAME %></span><span class="who"><span data-who>Account</span> · <a href="/logout.asp">Log out</a></span></header>
<nav class="menu" aria-label="Menu"><a href="/en/device/menu.asp">Menu</a></nav>
<main>
<h1>Shutdown & sources</h1>
<form data-answer="inline" method="post" action="/en/device/dev_config.asp" data-max-level="1">
<input type="hidden" name="SYS_UCTOKEN" value="">
<input type="hidden" name="SUB_SHUTDOWN" value="1">
<section>
<h2>When to shut down</h2>
<div class="scroll"><table>
<thead><tr><th>Condition of the UPS sources</th><th>Delay (seconds)</th></tr></thead>
<tbody>
<tr><td><label class="check"><input type="checkbox" name="CFG_PF_EN" data-on="<% CFG_PF_EN %>"> Power failure</label></td><td><input type="number" name="CFG_OSD_PF" value="<% CFG_OSD_PF %>" min="0" max="99999" aria-label="Power failure delay in seconds"></td></tr>
<tr><td><label class="check"><input type="checkbox" name="CFG_BL_EN" data-on="<% CFG_BL_EN %>"> Battery low</label></td><td><input type="number" name="CFG_OSD_BL" value="<% CFG_OSD_BL %>" min="0" max="99999" aria-label="Battery low delay in seconds"></td></tr>
<tr><td><label class="check"><input type="checkbox" name="CFG_OL_EN" data-on="<% CFG_OL_EN %>"> Overload</label></td><td><input type="number" name="CFG_OSD_OL" value="<% CFG_OSD_OL %>" min="0" max="99999" aria-label="Overload delay in seconds"></td></tr>
<tr><td><label class="check"><input type="checkbox" name="CFG_BP_EN" data-on="<% CFG_BP_EN %>"> Bypass</label></td><td><input type="number" name="CFG_OSD_BP" value="<% CFG_OSD_BP %>" min="0" max="99999" aria-label="Bypass delay in seconds"></td></tr>
<tr><td><label class="check"><input type="checkbox" name="CFG_SS_EN" data-on="<% CFG_SS_EN %>"> Smart shutdown</label></td><td><input type="number" name="CFG_OSD_SS" value="<% CFG_OSD_SS %>" min="0" max="99999" aria-label="Smart shutdown delay in seconds"></td></tr>
</tbody>
</table></div>
<fieldset>
<label>At the end of the countdown
<select name="CFG_SHUT_TYPE" data-value="<% CFG_SHUT_TYPE %>">
<option value="0">Shut down</option><option value="1">Power off</option><option value="2">Hibernate</option>
</select></label>
</fieldset>
<div class="actions"><button type="submit">Save</button></div>
</section>
</form>
<form data-answer="inline" method="post" action="/en/device/dev_config.asp" data-max-level="1">
<input type="hidden" name="SYS_UCTOKEN" value="">
<input type="hidden" name="SUB_REACTION" value="1">
<section>
<h2>Notices and command</h2>
<fieldset>
<label class="check"><input type="checkbox" name="CFG_MSG_EN" data-on="<% CFG_MSG_EN %>"> Warn the logged-in users</label>
<label>Repeat the warning every (seconds) <input type="number" name="CFG_MSG_PERIOD" value="<% CFG_MSG_PERIOD %>" min="0" max="99999"></label>
<label class="check"><input type="checkbox" name="CFG_CMD_EN" data-on="<% CFG_CMD_EN %>"> Run a command before the end</label>
<label data-max-level="0">Command file <input type="text" name="CFG_CMD_FILE" value="<% CFG_CMD_FILE %>" maxlength="255"></label>
<label data-max-level="0">Run it when less than this many seconds remain <input type="number" name="CFG_CMD_BEFORE" value="<% CFG_CMD_BEFORE %>" min="0" max="99999"></label>
</fieldset>
<div class="actions"><button type="submit">Save</button></div>
</section>
</form>
<form data-answer="inline" method="post" action="/en/device/dev_config.asp" data-max-level="1">
<input type="hidden" name="SYS_UCTOKEN" value="">
<input type="hidden" name="SUB_LOGICAL" value="1">
<section>
<h2>Trap reception</h2>
<fieldset>
<label>Trap port (UDP) <input type="number" name="CFG_TRAP_PORT" value="<% CFG_TRAP_PORT %>" min="1" max="65535"></label>
<label>With several sources, act when
<select name="CFG_SRC_LOGICAL" data-value="<% CFG_SRC_LOGICAL %>">
<option value="0">any source reports the condition</option><option value="1">all sources report it</option>
</select></label>
<input type="hidden" name="CFG_POLL_SHOWN" value="1">
<label class="check"><input type="checkbox" name="CFG_POLL_LOST" data-on="<% CFG_POLL_LOST %>"> Shut down when communication is lost while the source is on battery</label>
<label>Battery low when a polled card on battery tells fewer minutes left than (0 = off) <input type="number" name="CFG_RUNTIME_LOW" value="<% CFG_RUNTIME_LOW %>" min="0" max="1440"></label>
<label>Battery low when it tells less charge left, in percent, than (0 = off) <input type="number" name="CFG_CHARGE_LOW" value="<% CFG_CHARGE_LOW %>" min="0" max="100"></label>
</fieldset>
<div class="actions"><button type="submit">Save</button></div>
</section>
</form>
<section>
<h2>UPS sources</h2>
<div class="scroll"><table class="stack">
<thead><tr><th>#</th><th>Address</th><th>Community</th><th>SNMPv3 user</th><th>Poll</th></tr></thead>
<tbody>
<% CFG_SRC_LIST %>
</tbody>
</table></div>
<form data-answer="inline" method="post" action="/en/device/dev_isource.asp" id="source-editor" data-func="Func_Select" data-fields="CFG_DEV_IP,CFG_DEV_COMM,CFG_DEV_USER,-,CFG_DEV_PERIOD,CFG_DEV_PPORT" data-max-level="1">
<input type="hidden" name="SYS_UCTOKEN" value="">
<fieldset>
<label>Address <input type="text" name="CFG_DEV_IP" maxlength="51" required></label>
<label>Community <input type="text" name="CFG_DEV_COMM" maxlength="16"></label>
<label>SNMPv3 user <input type="text" name="CFG_DEV_USER" maxlength="16"></label>
<label>Poll every (seconds, 0 = off) <input type="number" name="CFG_DEV_PERIOD" min="0" max="86400" placeholder="30"></label>
<label>Poll port (UDP) <input type="number" name="CFG_DEV_PPORT" min="1" max="65535" placeholder="161"></label>
</fieldset>
<div class="actions">
<button type="submit" name="CFG_DEV_ADD1" data-op="CFG_DEV_ADD">Add</button>
<button type="submit" name="CFG_DEV_EDIT1" data-op="CFG_DEV_EDIT" class="secondary">Change entry <span class="entry-number">1</span></button>
<button type="submit" name="CFG_DEV_DEL1" data-op="CFG_DEV_DEL" class="danger" formnovalidate>Delete entry <span class="entry-number">1</span></button>
</div>
</form>
</section>
<form data-answer="inline" method="post" action="/en/device/dev_config.asp" data-max-level="0">
<input type="hidden" name="SYS_UCTOKEN" value="">
<input type="hidden" name="SUB_MAG" value="1">
<section>
<h2>Management over SNMP</h2>
<fieldset>
<label class="check"><input type="checkbox" name="CFG_MAG_EN" data-on="<% CFG_MAG_EN %>"> The first SNMPv3 user may change settings</label>
</fieldset>
<div class="actions"><button type="submit">Save</button></div>
</section>
</form>
<form data-answer="inline" method="post" action="/en/device/dev_config.asp" data-max-level="0">
<input type="hidden" name="SYS_UCTOKEN" value="">
<input type="hidden" name="SUB_NOTIFY" value="1">
<section>
<h2>Event command</h2>
<fieldset>
<label>Program to start for each event (absolute path, empty = none) <input type="text" name="CFG_EVT_CMD" value="<% CFG_EVT_CMD %>" maxlength="255"></label>
<label>For events of at least
<select name="CFG_EVT_LEVEL" data-value="<% CFG_EVT_LEVEL %>">
<option value="0">System</option><option value="1">Information</option><option value="2">Warning</option><option value="3">Severity</option>
</select></label>
</fieldset>
<div class="actions"><button type="submit">Save</button></div>
</section>
</form>
<form data-answer="inline" method="post" action="/en/device/dev_config.asp" data-max-level="0">
<input type="hidden" name="SYS_UCTOKEN" value="">
<section>
<h2>Virtual machines</h2>
<fieldset>
<label class="check"><input type="checkbox" name="CFG_VM_EN" data-on="<% CFG_VM_EN %>"> Shut down virtual machines first</label>
<label>Hypervisor
<select name="CFG_VM_TYPE" data-value="<% CFG_VM_TYPE %>">
<option value="0">VMware ESXi 6.5</option><option value="1">VMware ESXi 5</option><option value="2">VMware ESXi 4</option>
<option value="3">Xen</option><option value="4">KVM</option>
</select></label>
<label>Server <input type="text" name="CFG_VM_HOST" value="<% CFG_VM_HOST %>" maxlength="128"></label>
<label>Account <input type="text" name="CFG_VM_ACCOUNT" value="<% CFG_VM_ACCOUNT %>" maxlength="32"></label>
<label>Password <input type="password" name="CFG_VM_PASSWORD" value="<% CFG_VM_PASSWORD %>" maxlength="32" placeholder="unchanged; give it again with a new server or account" autocomplete="new-password"></label>
<label class="check"><input type="checkbox" name="CFG_GS_EN" data-on="<% CFG_GS_EN %>"> Shut down the guests</label>
<label class="check"><input type="checkbox" name="CFG_EXIT_MT" data-on="<% CFG_EXIT_MT %>"> Leave maintenance mode after the power returns</label>
<label>Wait before leaving maintenance mode (seconds) <input type="number" name="CFG_EXIT_DELAY" value="<% CFG_EXIT_DELAY %>" min="0" max="65535"></label>
</fieldset>
<div class="actions">
<button type="submit" name="SUB_VM" value="1">Save</button>
<button type="submit" name="SUB_TSH" value="1" class="secondary">Test the VM shutdown command</button>
</div>
</section>
</form>
<section data-max-level="0">
<h2>vCenter</h2>
<div class="scroll"><table class="stack">
<thead><tr><th>#</th><th>vCenter</th><th>Account</th><th>Host account</th><th>VMs</th></tr></thead>
<tbody>
<% CFG_VCENTER_LIST %>
</tbody>
</table></div>
<form data-answer="inline" method="post" action="/en/device/dev_ivcenter.asp" id="vcenter-editor" data-func="Func_SelectVCenter" data-fields="CFG_VCENTER_IP,CFG_VCENTER_ACCOUNT,CFG_VCENTER_PASSWORD,CFG_VCENTER_HOST_ACCOUNT,CFG_VCENTER_HOST_PASSWORD,-,CFG_VCENTER_VMLIST" data-max-level="1">
<input type="hidden" name="SYS_UCTOKEN" value="">
<fieldset>
<label>vCenter address <input type="text" name="CFG_VCENTER_IP" maxlength="51"></label>
<label>Account <input type="text" name="CFG_VCENTER_ACCOUNT" maxlength="32"></label>
<label>Password <input type="password" name="CFG_VCENTER_PASSWORD" maxlength="32" placeholder="unchanged" autocomplete="new-password"></label>
<label>Host account <input type="text" name="CFG_VCENTER_HOST_ACCOUNT" maxlength="32"></label>
<label>Host password <input type="password" name="CFG_VCENTER_HOST_PASSWORD" maxlength="32" placeholder="unchanged" autocomplete="new-password"></label>
<label>Virtual machines (separated by ;) <textarea name="CFG_VCENTER_VMLIST" rows="2" maxlength="4095"></textarea></label>
</fieldset>
<div class="actions">
<button type="submit" name="CFG_VCENTER_ADD1" data-op="CFG_VCENTER_ADD">Add</button>
<button type="submit" name="CFG_VCENTER_EDIT1" data-op="CFG_VCENTER_EDIT" class="secondary">Change entry <span class="entry-number">1</span></button>
<button type="submit" name="CFG_VCENTER_DEL1" data-op="CFG_VCENTER_DEL" class="danger">Delete entry <span class="entry-number">1</span></button>
<button type="submit" name="CFG_VCENTER_TST1" data-op="CFG_VCENTER_TST" class="secondary">Test entry <span class="entry-number">1</span></button>
</div>
</form>
</section>
</main>
<script src="/app.js"></script>
</body>
</html>
