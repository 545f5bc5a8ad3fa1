// The agent's web page: gets the session token, lists the folders and jobs
// with their state, peers, warnings and errors and the agent's own errors,
// shows the network speed, pauses and resumes the agent, adds folders (with
// a new or a given secret), pauses, resumes, shares and removes each folder,
// sets the agent's speed limits, and follows the agent's events by long
// polling (or says why the agent refuses that poll).
// In a browser every request goes to this page's own address, so the browser
// sends the session cookie and the login it already holds. In the agent's own
// window (an address "trovelui://sync/...") the page reaches the agent
// through the window's script bridge instead: commands through "callapi",
// events through the function named with "setcallback", and a window's route
// in its "parameter".
(function () {
  'use strict';

  var USER_PAUSE_SOURCE = 1;
  var EVENT_PAUSED = 3;
  // The agent asks before it quits: the reasons it has not.
  var EVENT_QUIT_REFUSED = 46;
  var FILTER_KEY = 'folderFilter';

  var token = null;
  var paused = null;
  var pauseAllowed = false;
  var folders = [];

  function $(id) { return document.getElementById(id); }

  function HttpError(status) {
    this.status = status;
    this.message = 'HTTP ' + status;
  }

  function showError(text) {
    var error = $('error');
    error.textContent = text;
    error.hidden = !text;
  }

  function setConnection(state, text) {
    var connection = $('connection');
    connection.dataset.state = state;
    connection.textContent = text;
  }

  // A page opened at http://user:password@host/ resolves relative addresses
  // with the credentials in them, which fetch refuses: the browser already
  // holds the login, so the address goes without them.
  function addressOf(url) {
    var address = new URL(url, window.location.href);
    address.username = '';
    address.password = '';
    return address.href;
  }

  function get(url) {
    return fetch(addressOf(url), { credentials: 'same-origin', cache: 'no-store' }).then(function (response) {
      if (!response.ok) throw new HttpError(response.status);
      return response.text();
    });
  }

  var bridge = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.jsToNativeHandler;
  var BRIDGE_CALL = 0;
  var BRIDGE_READ = 2;
  // callapi's parameters as a URL query.
  var QUERY_PARAMS = 1;

  // A member of the window's page object; its reply.
  function native(member, kind, args) {
    return bridge.postMessage({ m: member, t: kind, args: args });
  }

  function readToken() {
    // The window's page calls as the desktop UI, which needs no token.
    if (bridge) {
      token = '';
      return Promise.resolve();
    }
    return get('token.html').then(function (text) {
      var page = new DOMParser().parseFromString(text, 'text/html');
      var element = page.getElementById('token');
      var value = element ? element.textContent.trim() : '';
      if (!value) throw new Error('the token page holds no token');
      token = value;
    });
  }

  // One command; its reply object, or an Error carrying the agent's message.
  function call(action, params) {
    var pairs = Object.keys(params || {}).map(function (key) {
      return encodeURIComponent(key) + '=' + encodeURIComponent(params[key]);
    });
    var text = bridge
      ? native('callapi', BRIDGE_CALL, { type: QUERY_PARAMS, action: action, params: pairs.join('&'), async: false })
      : get('./?' + ['action=' + encodeURIComponent(action), 'token=' + encodeURIComponent(token)].concat(pairs).join('&'));
    return text.then(function (text) {
      var reply = JSON.parse(text);
      if (reply.status !== undefined && reply.status !== 200) {
        throw new Error(action + ': ' + (reply.error || 'status ' + reply.status));
      }
      return reply;
    });
  }

  // ---- Local storage, kept by the agent so that it outlives the browser's.

  function restoreLocalStorage() {
    return call('localstorage').then(function (reply) {
      var saved = {};
      try { saved = JSON.parse(reply.value || '{}') || {}; } catch (e) { saved = {}; }
      Object.keys(saved).forEach(function (key) { window.localStorage.setItem(key, String(saved[key])); });
      $('filter').value = window.localStorage.getItem(FILTER_KEY) || '';
    });
  }

  var saveTimer = null;
  function saveLocalStorage() {
    var filter = $('filter');
    filter.dataset.saved = 'false';
    clearTimeout(saveTimer);
    saveTimer = setTimeout(function () {
      var all = {};
      for (var i = 0; i < window.localStorage.length; ++i) {
        var key = window.localStorage.key(i);
        all[key] = window.localStorage.getItem(key);
      }
      call('setlocalstorage', { value: JSON.stringify(all) }).then(function () {
        filter.dataset.saved = 'true';
      }, function (error) { showError(error.message); });
    }, 300);
  }

  // ---- Folders and jobs

  // What each kind of warning means; the agent sends the kind and the
  // files, not a text.
  var WARNING_TEXTS = {
    1: 'File conflict',
    2: 'Opened by another application, not processed',
    3: 'Modified during upload',
    4: 'A peer\'s clock differs too much',
    5: 'Cannot set permissions (ACL)',
    8: 'Tracker unreachable',
    9: 'Local changes a read-only folder does not take',
    10: 'Cannot read permissions (ACL), not synced',
    11: 'Cannot set modification time, not synced',
    12: 'Name with unsupported characters, not downloaded',
    13: 'Not enough permissions to access',
    14: 'Conflicting file name',
    15: 'Symlink in the job folder',
    16: 'Invalid modification time, not synced',
    17: 'Invalid unicode in the name, not synced',
    18: 'Cannot list folder, its contents not synced',
    19: 'Cannot dehydrate yet',
    20: 'No name for the owner or group, not synced',
    21: 'Cannot write file',
    22: 'Cannot read file',
    23: 'Cannot create or update placeholder',
    24: 'Cannot move to the archive',
    25: 'Cannot remove from the archive',
    26: 'Cannot finish download',
    27: 'Cannot create file',
    28: 'Modification time in the future, downloaded again',
    29: 'The cloud service throttles the agent',
    30: 'Invalid symlink, not synced',
    31: 'Cannot write metadata, not synced',
    32: 'File update collision',
    33: 'File lock rejected, a conflict may happen',
    34: 'Failed to move file'
  };
  var STATUS_PAUSED = 1;
  var STATUS_STOPPED = 2;
  var STATUS_IDLE = 7;
  // No peer now, and none ever.
  var STATUS_NO_PEERS = [8, 11];

  // Null while the agent does not answer the job list.
  var jobs = null;
  var coreErrors = [];
  // Full warnings by "folder:<id>" or "job:<id>", when the agent gave them.
  var warningDetails = {};

  function element(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function isPending(item, isJob) {
    return isJob ? item.is_connected === false : item.synclevel === 0;
  }

  // Agent error codes are 10^12 plus the error's number.
  var ERROR_BASE = 1000000000000;
  function codeText(code) {
    return 'Error ' + (typeof code === 'number' && code >= ERROR_BASE ? code - ERROR_BASE : code);
  }

  // The texts of an item's errors: its error list, else the first error's
  // code, else a pending job's {"code", "message"}.
  function errorTexts(item) {
    var texts = (item.errors || []).map(function (error) {
      var data = error.data || {};
      return data.description || codeText(data.error);
    });
    if (!texts.length && item.error && typeof item.error === 'object') {
      texts.push(item.error.message || codeText(item.error.code));
    } else if (!texts.length && typeof item.error === 'number' && item.error !== 0) {
      texts.push(codeText(item.error));
    }
    return texts;
  }

  function percent(value) { return (typeof value === 'number' ? value : 0) + '%'; }

  // The state shown for a folder or job: its data-state and its text.
  function describeState(item, isJob) {
    if (isPending(item, isJob)) return ['pending', 'Waiting for a path'];
    // What the user chose comes first; the errors stay listed below.
    if (item.paused || item.status === STATUS_PAUSED) return ['paused', 'Paused'];
    if (item.stopped || item.status === STATUS_STOPPED) return ['stopped', 'Stopped'];
    if (errorTexts(item).length) return ['error', 'Error'];
    if (item.indexing) return ['indexing', 'Indexing'];
    if (item.status === STATUS_IDLE) return ['synced', 'Synced'];
    if (STATUS_NO_PEERS.indexOf(item.status) >= 0) return ['no-peers', 'Waiting for peers'];
    if (item.status === undefined) return ['unknown', ''];
    return ['syncing', syncingText(item)];
  }

  // The agent's syncing states: which way files move.
  var STATUS_DOWN = 3;
  var STATUS_UP = 4;
  var STATUS_BOTH = 5;
  var STATUS_DOWN_NO_SOURCE = 6;

  // Only the ways files now move: the agent's upload figure reads 100 also
  // when there is nothing to send, and one that is done moves nothing.
  function syncingText(item) {
    var parts = [];
    var down = item.status === STATUS_DOWN || item.status === STATUS_BOTH || item.status === STATUS_DOWN_NO_SOURCE ||
      (item.status === STATUS_UP && item.down_status < 100);
    var up = item.status === STATUS_UP || item.status === STATUS_BOTH;
    if (down) parts.push('down ' + percent(item.down_status));
    if (down && item.status === STATUS_DOWN_NO_SOURCE) parts[0] += ' (no peer online has the rest)';
    if (up) parts.push(item.up_status < 100 ? 'up ' + percent(item.up_status) : 'uploading');
    return parts.length ? 'Syncing: ' + parts.join(', ') : 'Syncing';
  }

  function warningText(warning) {
    var text = WARNING_TEXTS[warning.warning_type] || ('Warning ' + warning.warning_type);
    var files = (warning.data && warning.data.files) || [];
    var count = files.length || warning.size || 0;
    if (files.length) {
      var first = files[0];
      var name = typeof first === 'string' ? first : (first.path || first.name || '');
      if (name) text += ': ' + name + (count > 1 ? ' and ' + (count - 1) + ' more' : '');
    } else if (count > 1) {
      text += ' (' + count + ' files)';
    }
    return text;
  }

  function detailKey(item, isJob) { return (isJob ? 'job:' : 'folder:') + itemId(item, isJob); }

  function itemId(item, isJob) { return String((isJob ? item.id : item.folderid || item.id) || ''); }

  var CONNECTION_TEXTS = {
    direct: 'connected directly',
    relay: 'connected through a relay',
    offline: 'offline'
  };

  // The agent marks an offline peer direct; only a connected peer has a
  // connection to show.
  function renderPeer(peer) {
    var connection = !peer.isonline ? 'offline' : peer.direct ? 'direct' : 'relay';
    var node = element('li', 'peer');
    node.dataset.peerId = String(peer.id || '');
    node.dataset.connection = connection;
    node.appendChild(element('span', 'peer-name', peer.name || peer.id || ''));
    node.appendChild(document.createTextNode(': '));
    node.appendChild(element('span', 'connection', CONNECTION_TEXTS[connection]));
    return node;
  }

  function renderItem(item, isJob) {
    var node = element('li', isJob ? 'job' : 'folder');
    if (isJob) node.dataset.jobId = itemId(item, true);
    else node.dataset.folderId = itemId(item, false);
    node.dataset.paused = item.paused ? 'true' : 'false';
    node.dataset.pending = isPending(item, isJob) ? 'true' : 'false';
    var state = describeState(item, isJob);
    node.dataset.state = state[0];
    node.appendChild(element('span', 'name', item.name || item.path || ''));
    // A pending item's path may still be the console's placeholder for
    // "the user chooses".
    var placeholder = isPending(item, isJob) && /^%[A-Z_]+%$/.test(item.path || '');
    node.appendChild(element('span', 'path', placeholder ? '' : item.path || ''));
    node.appendChild(element('span', 'state', state[1]));
    if (item.onlinepeerscount !== undefined) {
      var total = (item.peers || []).length;
      node.appendChild(element('span', 'peers',
        total ? item.onlinepeerscount + ' of ' + total + ' peers online' : 'No peers'));
    }
    if (!isJob) node.appendChild(renderFolderActions(item));
    var peers = element('ul', 'peer-list');
    (item.peers || []).forEach(function (peer) { peers.appendChild(renderPeer(peer)); });
    if (peers.firstChild) node.appendChild(peers);
    var errors = element('ul', 'errors');
    errorTexts(item).forEach(function (text) { errors.appendChild(element('li', 'error', text)); });
    if (errors.firstChild) node.appendChild(errors);
    var full = warningDetails[detailKey(item, isJob)];
    var shown = full || item.warnings || [];
    var warnings = element('ul', 'warnings');
    shown.forEach(function (warning) {
      var line = element('li', 'warning', warningText(warning));
      line.dataset.warningType = String(warning.warning_type);
      line.dataset.warningId = String(warning.id);
      warnings.appendChild(line);
    });
    if (warnings.firstChild) node.appendChild(warnings);
    return node;
  }

  // Folders whose Remove waits for the user's second click, by id; kept
  // across the list's refreshes.
  var removing = {};

  function actionButton(className, text, onClick) {
    var button = element('button', className, text);
    button.type = 'button';
    button.addEventListener('click', onClick);
    return button;
  }

  // A change to one folder; the list shows its outcome when read again.
  function changeFolder(action, params) {
    return call(action, params).then(function () {
      showError('');
      return loadFolders();
    }, function (error) { showError(error.message); });
  }

  // Share opens the folder's view with its secrets; Pause and Resume are the
  // folder's own, beside the agent's; Remove asks once more and keeps the
  // folder's files on disk. A folder still waiting for its path has none.
  function renderFolderActions(item) {
    var actions = element('span', 'folder-actions');
    var id = itemId(item, false);
    if (!id || isPending(item, false)) return actions;
    var share = element('a', 'share', 'Share');
    share.href = '#share/' + id;
    actions.appendChild(share);
    var paused = !!item.paused;
    actions.appendChild(actionButton(paused ? 'resume' : 'pause', paused ? 'Resume' : 'Pause', function (event) {
      event.target.disabled = true;
      changeFolder('setfolderpref', { id: id, paused: paused ? 'false' : 'true' });
    }));
    if (!removing[id]) {
      actions.appendChild(actionButton('remove', 'Remove', function () {
        removing[id] = true;
        renderFolders();
      }));
      return actions;
    }
    actions.appendChild(actionButton('remove-confirm', 'Remove from the agent (files stay)', function (event) {
      event.target.disabled = true;
      delete removing[id];
      if (window.location.hash === '#share/' + id) window.location.hash = '';
      changeFolder('removefolder', { folderid: id });
    }));
    actions.appendChild(actionButton('remove-cancel', 'Cancel', function () {
      delete removing[id];
      renderFolders();
    }));
    return actions;
  }

  function renderFolders() {
    var filter = $('filter').value.toLowerCase();
    var list = $('folders');
    list.textContent = '';
    var shown = folders.filter(function (folder) {
      return !filter || String(folder.name || folder.path || '').toLowerCase().indexOf(filter) >= 0;
    });
    shown.forEach(function (folder) { list.appendChild(renderItem(folder, false)); });
    $('no-folders').hidden = shown.length !== 0;
  }

  function renderJobs() {
    $('jobs-section').hidden = jobs === null;
    if (jobs === null) return;
    var list = $('jobs');
    list.textContent = '';
    jobs.forEach(function (job) { list.appendChild(renderItem(job, true)); });
    $('no-jobs').hidden = jobs.length !== 0;
  }

  function renderCoreErrors() {
    var list = $('core-errors');
    list.textContent = '';
    coreErrors.forEach(function (error) {
      var line = element('li', 'core-error', error.message || codeText(error.error));
      line.dataset.code = String(error.error);
      list.appendChild(line);
    });
    $('core-errors-section').hidden = coreErrors.length === 0;
  }

  // The file names of the warnings of each folder or job that has some.
  // An agent without the command keeps the short form.
  function loadWarningDetails(items, isJob) {
    return Promise.all(items.filter(function (item) {
      return !isPending(item, isJob) && (item.warnings || []).length && itemId(item, isJob);
    }).map(function (item) {
      return call('getwarnings', { id: itemId(item, isJob), isfolder: isJob ? 'false' : 'true', all: 'false', full: 'true' })
        .then(function (reply) { return [detailKey(item, isJob), reply.value || []]; },
              function () { return null; });
    })).then(function (pairs) {
      var details = {};
      pairs.forEach(function (pair) { if (pair) details[pair[0]] = pair[1]; });
      return details;
    });
  }

  var loadCount = 0;
  function loadFolders() {
    // Replies of an older refresh that end late are dropped.
    var mine = ++loadCount;
    var nextFolders = [];
    var nextJobs = null;
    return call('getsyncfolders').then(function (reply) {
      nextFolders = reply.folders || reply.value || [];
      // Jobs and agent errors are shown when the agent answers them.
      return Promise.all([
        call('getsyncjobs').then(function (r) { nextJobs = (r.value && r.value.jobs) || []; }, function () {}),
        call('getcoreerrors').then(function (r) { coreErrors = r.value || []; }, function () { coreErrors = []; })
      ]);
    }).then(function () {
      return Promise.all([loadWarningDetails(nextFolders, false), loadWarningDetails(nextJobs || [], true)]);
    }).then(function (details) {
      if (mine !== loadCount) return;
      warningDetails = {};
      details.forEach(function (part) {
        Object.keys(part).forEach(function (key) { warningDetails[key] = part[key]; });
      });
      folders = nextFolders;
      jobs = nextJobs;
      rates = sumRates(folders.concat(jobs || []));
      showRoute();
      renderFolders();
      renderJobs();
      renderCoreErrors();
      showSpeed();
    }).then(scheduleRefresh, function (error) {
      scheduleRefresh();
      throw error;
    });
  }

  // ---- Pause

  function showPaused(value) {
    paused = value;
    var state = $('sync-state');
    state.dataset.paused = value ? 'true' : 'false';
    state.textContent = value ? 'Paused' : 'Syncing';
    var button = $('pause');
    button.textContent = value ? 'Resume' : 'Pause';
    button.disabled = !pauseAllowed;
    button.title = pauseAllowed ? '' : 'Pausing from this page is not allowed';
  }

  function loadPause() {
    return call('pause').then(function (reply) {
      var value = reply.value || {};
      pauseAllowed = !!value.allowed;
      showPaused((value.sources || []).indexOf(USER_PAUSE_SOURCE) >= 0);
    });
  }

  function togglePause() {
    var button = $('pause');
    button.disabled = true;
    button.textContent = paused ? 'Resuming…' : 'Pausing…';
    // The state shown changes when the agent's event says so.
    call('setpause', { value: paused ? 'false' : 'true' }).catch(function (error) {
      showError(error.message);
      showPaused(paused);
    });
  }

  // ---- Adding a folder

  function showAddResult(kind, nodes) {
    var result = $('add-result');
    result.dataset.kind = kind;
    result.textContent = '';
    nodes.forEach(function (node) {
      result.appendChild(typeof node === 'string' ? document.createTextNode(node) : node);
    });
    result.hidden = false;
  }

  // The agent asks before it takes a folder that already holds files (which a
  // read-only secret may overwrite); "Add anyway" sends the same again with force.
  var CONFIRM_CODES = [ERROR_BASE + 105, ERROR_BASE + 106];

  function addFolder(event) {
    event.preventDefault();
    sendAddFolder(false);
  }

  // A new folder opens its share view, where its secrets are.
  function sendAddFolder(force) {
    var path = $('add-path').value.trim();
    var secret = $('add-secret').value.trim();
    if (!path) return;
    var params = { path: path };
    if (secret) params.secret = secret;
    if (force) params.force = 'true';
    var button = $('add-button');
    button.disabled = true;
    call('addsyncfolder', params).then(function (reply) {
      var value = reply.value || {};
      if (value.error && !force && CONFIRM_CODES.indexOf(value.error) >= 0) {
        var anyway = element('button', '', 'Add anyway');
        anyway.id = 'add-anyway';
        anyway.type = 'button';
        anyway.addEventListener('click', function () { sendAddFolder(true); });
        showAddResult('confirm', [(value.message || codeText(value.error)) + ' ', anyway]);
        return;
      }
      if (value.error) {
        showAddResult('error', ['Not added: ' + (value.message || codeText(value.error))]);
        return;
      }
      $('add-form').reset();
      showAddResult('done', ['Added ' + path + '.']);
      window.location.hash = '#share/' + value.folderid;
      return loadFolders();
    }).catch(function (error) {
      showAddResult('error', ['Not added: ' + error.message]);
    }).then(function () { button.disabled = false; });
  }

  // A secret of a folder yet to be made: it goes into the form, and the
  // read-only form beside it is what another agent joins with.
  function newSecret() {
    call('secret').then(function (reply) {
      var value = reply.value || {};
      $('add-secret').value = value.secret || '';
      showAddResult('secret', ['New secret: ', element('code', 'new-secret', value.secret || ''),
        ', its read-only form: ', element('code', 'new-readonly', value.readonlysecret || ''),
        '. Add a folder with it, then share it.']);
    }, function (error) { showAddResult('error', [error.message]); });
  }

  // ---- Limits, in kB/s; the agent's -1 is no limit.

  var NO_LIMIT = -1;

  function limitText(value) { return typeof value === 'number' && value > 0 ? String(value) : ''; }

  function limitValue(input) {
    var value = Math.floor(Number(input.value));
    return input.value.trim() && value > 0 ? value : NO_LIMIT;
  }

  function showLimitsNote(kind, text) {
    var note = $('limits-note');
    note.dataset.kind = kind;
    note.textContent = text;
    note.hidden = !text;
  }

  // A managed agent's policy may keep the limits from its user.
  function loadLimits() {
    return call('settings').then(function (reply) {
      var value = reply.value || {};
      var allowed = value.mc_can_manage_bandwidth_limit !== false;
      $('limit-down').value = limitText(value.dlrate);
      $('limit-up').value = limitText(value.ulrate);
      $('limits').dataset.down = String(value.dlrate);
      $('limits').dataset.up = String(value.ulrate);
      ['limit-down', 'limit-up', 'limits-button'].forEach(function (id) { $(id).disabled = !allowed; });
      if (!allowed) showLimitsNote('refused', 'Setting limits from this page is not allowed on this agent.');
    });
  }

  function setLimits(event) {
    event.preventDefault();
    var down = limitValue($('limit-down'));
    var up = limitValue($('limit-up'));
    $('limits-button').disabled = true;
    call('setsettings', { dlrate: down, ulrate: up }).then(function () {
      showLimitsNote('done', 'Limits set: download ' + (down > 0 ? down + ' kB/s' : 'no limit') +
        ', upload ' + (up > 0 ? up + ' kB/s' : 'no limit') + '.');
    }, function (error) {
      showLimitsNote('error', error.message);
    }).then(function () {
      return loadLimits();
    }).catch(function (error) { showLimitsNote('error', error.message); });
  }

  // ---- Network speed

  // How often the page asks whether the agent still loads its state.
  var SPEED_REFRESH_MS = 2000;
  var SPEED_UNITS = ['B/s', 'kB/s', 'MB/s', 'GB/s'];

  function rateText(bytesPerSecond) {
    var value = bytesPerSecond;
    var unit = 0;
    while (value >= 1000 && unit < SPEED_UNITS.length - 1) {
      value /= 1000;
      ++unit;
    }
    return (unit ? value.toFixed(1) : String(value)) + ' ' + SPEED_UNITS[unit];
  }

  // The rates shown are the folders' and jobs' own, read in the same replies
  // as their states (each the bytes of the agent's last second, 0 for one in
  // step), so a folder shown synced never sits beside its transfer's speed.
  var rates = { down: 0, up: 0 };
  // The agent gives no rates while it still loads its state.
  var agentLoading = false;

  function showSpeed() {
    var speed = $('speed');
    speed.hidden = agentLoading;
    if (agentLoading) return;
    speed.dataset.down = String(rates.down);
    speed.dataset.up = String(rates.up);
    speed.textContent = 'Down ' + rateText(rates.down) + ', up ' + rateText(rates.up);
  }

  function sumRates(items) {
    var sum = { down: 0, up: 0 };
    items.forEach(function (item) {
      sum.down += Number(item.down_speed) || 0;
      sum.up += Number(item.up_speed) || 0;
    });
    return sum;
  }

  function loadSpeed() {
    return call('getstatuses').then(function (reply) {
      agentLoading = !(reply.value || {}).speed;
      showSpeed();
    });
  }

  // ---- Events

  // Statuses change without an event (progress, indexing done), so the
  // lists are also read again, every second: the agent's figures are of its
  // last second, and a slower pace misses a short transfer whole.
  var STATUS_REFRESH_MS = 1000;
  var refreshTimer = null;
  function refreshFoldersSoon() {
    clearTimeout(refreshTimer);
    refreshTimer = setTimeout(function () { loadFolders().catch(function () {}); }, 200);
  }

  // After each list read, whatever its outcome: one timer, the next read a
  // pace after the last one ended.
  var paceTimer = null;
  function scheduleRefresh() {
    clearTimeout(paceTimer);
    paceTimer = setTimeout(function () { loadFolders().catch(function () {}); }, STATUS_REFRESH_MS);
  }

  // ---- Windows the agent opens at an address of this page: "#error/<code>"
  // for an error of a file action, "#share/<folder id>" to share a folder.

  // A window's route: its parameter's "route", else its address's fragment.
  var windowRoute = null;

  function readWindowRoute() {
    if (!bridge) return Promise.resolve();
    return native('parameter', BRIDGE_READ).then(function (text) {
      var parameter = {};
      try { parameter = JSON.parse(text || '{}') || {}; } catch (e) { parameter = {}; }
      windowRoute = typeof parameter.route === 'string' ? parameter.route : '';
      showRoute();
    });
  }

  function showRoute() {
    var route = windowRoute !== null ? windowRoute : window.location.hash.replace(/^#\/?/, '');
    var parts = route.split('/');
    var section = $('route');
    var kind = parts[0];
    if ((kind !== 'error' && kind !== 'share') || !parts[1]) {
      section.hidden = true;
      return;
    }
    section.dataset.kind = kind;
    if (kind === 'error') {
      $('route-title').textContent = 'The agent could not do that';
      $('route-text').textContent = codeText(Number(parts[1]));
    } else {
      var folder = folders.filter(function (item) { return itemId(item, false) === parts[1]; })[0];
      $('route-title').textContent = 'Share folder';
      $('route-text').textContent = folder ? (folder.name || folder.path || parts[1]) : 'Folder ' + parts[1];
      showSecrets(folder);
    }
    section.hidden = false;
  }

  // The agent gives secrets only over TLS or to this machine.
  function showSecrets(folder) {
    var secret = folder && folder.secret;
    var readOnly = folder && (folder.readonlysecret || (folder.secrettype !== 2 ? '' : folder.secret));
    $('share-secret').textContent = folder && folder.readonlysecret ? secret : '';
    $('share-secret').parentNode.previousElementSibling.hidden = !(folder && folder.readonlysecret);
    $('share-secret').parentNode.hidden = !(folder && folder.readonlysecret);
    $('share-readonly').textContent = readOnly || '';
    $('share-secrets').hidden = !secret;
    $('share-hint').hidden = !secret;
    if (folder && !secret) $('route-text').textContent += ': its secrets show only over https or on this machine.';
  }

  function showQuitRefused(value) {
    var notice = $('quit-notice');
    if (value.reason === 'unsyncedWithPriorityPeers') {
      notice.textContent = 'The agent keeps running: these folders are not yet in step with their priority peers: ' +
        (value.transfers || []).join(', ');
    } else if (value.reason === 'activeFeedbacks') {
      notice.textContent = 'The agent keeps running: a report is being sent.';
    } else {
      notice.textContent = 'The agent keeps running.';
    }
    notice.dataset.reason = value.reason || '';
    notice.hidden = false;
  }

  function handleEvent(event) {
    var value = {};
    try { value = JSON.parse(event.value); } catch (e) { value = {}; }
    if (event.id === EVENT_QUIT_REFUSED) {
      showQuitRefused(value);
    } else if (event.id === EVENT_PAUSED) {
      showPaused(!!value.value);
      refreshFoldersSoon();
    } else {
      refreshFoldersSoon();
    }
  }

  function showEventsNotice(reason, text) {
    var notice = $('events-notice');
    notice.dataset.reason = reason;
    notice.textContent = text;
    notice.hidden = false;
  }

  // The agent refuses the event poll of a session it no longer knows, and
  // of every session until its user terms are accepted; asking again would
  // be refused the same way.
  function explainRefusedPoll() {
    call('pause').then(function () {
      showEventsNotice('terms', 'Live updates are off: the agent answers this page\'s event poll only once its ' +
        'user terms are accepted. Put "agree_to_EULA": "yes" into its configuration file and restart it. ' +
        'Until then this page reads the lists again every second.');
    }, function () {
      setConnection('failed', 'Session ended');
      showEventsNotice('session', 'The agent ended this page\'s session: reload the page.');
    });
  }

  // In the window the agent calls the page: window.trovel.onCallback(name,
  // [event id, JSON text]).
  function listenToWindowEvents() {
    window.trovel = window.trovel || {};
    window.trovel.onCallback = function (name, params) {
      handleEvent({ id: params[0], value: params[1] });
    };
    return native('setcallback', BRIDGE_CALL, { functionname: 'events' });
  }

  function pollEvents() {
    if (bridge) {
      listenToWindowEvents();
      return;
    }
    call('events').then(function (reply) {
      (reply.value || []).forEach(handleEvent);
      pollEvents();
    }, function (error) {
      if (error instanceof HttpError && error.status === 401) {
        setConnection('failed', 'Signed out');
        return;
      }
      if (error instanceof HttpError && error.status === 400) {
        explainRefusedPoll();
        return;
      }
      // The agent may be restarting: ask again a moment later.
      setTimeout(pollEvents, 2000);
    });
  }

  function start() {
    showRoute();
    window.addEventListener('hashchange', showRoute);
    $('pause').addEventListener('click', togglePause);
    $('add-form').addEventListener('submit', addFolder);
    $('new-secret').addEventListener('click', newSecret);
    $('limits-form').addEventListener('submit', setLimits);
    $('filter').addEventListener('input', function () {
      window.localStorage.setItem(FILTER_KEY, $('filter').value);
      renderFolders();
      saveLocalStorage();
    });
    readWindowRoute().then(readToken).then(function () {
      setConnection('connected', 'Connected');
      return Promise.all([restoreLocalStorage(), loadPause()]);
    }).then(function () {
      pollEvents();
      setInterval(function () { loadSpeed().catch(function () {}); }, SPEED_REFRESH_MS);
      loadLimits().catch(function (error) { showLimitsNote('error', error.message); });
      return Promise.all([loadFolders(), loadSpeed()]);
    }).catch(function (error) {
      if (token === null) setConnection('failed', 'Not connected');
      showError(error instanceof HttpError && error.status === 401
        ? 'The agent refused the login (401): reload the page and give the web UI\'s user name and password.'
        : error.message);
    });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
