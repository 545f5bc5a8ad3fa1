// The agent's web page: gets the session token, lists the folders, pauses
// and resumes the agent, and follows the agent's events by long polling.
// Every request goes to this page's own address, so the browser sends the
// session cookie and the login it already holds.
(function () {
  'use strict';

  var USER_PAUSE_SOURCE = 1;
  var EVENT_PAUSED = 3;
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

  function get(url) {
    return fetch(url, { credentials: 'same-origin', cache: 'no-store' }).then(function (response) {
      if (!response.ok) throw new HttpError(response.status);
      return response.text();
    });
  }

  function readToken() {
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
    var query = 'action=' + encodeURIComponent(action) + '&token=' + encodeURIComponent(token);
    Object.keys(params || {}).forEach(function (key) {
      query += '&' + encodeURIComponent(key) + '=' + encodeURIComponent(params[key]);
    });
    return get('./?' + query).then(function (text) {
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

  // ---- Folders

  function renderFolders() {
    var filter = $('filter').value.toLowerCase();
    var list = $('folders');
    list.textContent = '';
    var shown = folders.filter(function (folder) {
      return !filter || String(folder.name || folder.path || '').toLowerCase().indexOf(filter) >= 0;
    });
    shown.forEach(function (folder) {
      var item = document.createElement('li');
      item.className = 'folder';
      item.dataset.folderId = folder.folderid || '';
      item.dataset.paused = folder.paused ? 'true' : 'false';
      var name = document.createElement('span');
      name.className = 'name';
      name.textContent = folder.name || folder.path;
      var path = document.createElement('span');
      path.className = 'path';
      path.textContent = folder.path || '';
      item.appendChild(name);
      item.appendChild(path);
      list.appendChild(item);
    });
    $('no-folders').hidden = shown.length !== 0;
  }

  function loadFolders() {
    return call('getsyncfolders').then(function (reply) {
      folders = reply.folders || reply.value || [];
      renderFolders();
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

  // ---- Events

  var refreshTimer = null;
  function refreshFoldersSoon() {
    clearTimeout(refreshTimer);
    refreshTimer = setTimeout(function () { loadFolders().catch(function () {}); }, 200);
  }

  function handleEvent(event) {
    var value = {};
    try { value = JSON.parse(event.value); } catch (e) { value = {}; }
    if (event.id === EVENT_PAUSED) {
      showPaused(!!value.value);
      refreshFoldersSoon();
    } else {
      refreshFoldersSoon();
    }
  }

  function pollEvents() {
    call('events').then(function (reply) {
      (reply.value || []).forEach(handleEvent);
      pollEvents();
    }, function (error) {
      if (error instanceof HttpError && error.status === 401) {
        setConnection('failed', 'Signed out');
        return;
      }
      // The agent may be restarting: ask again a moment later.
      setTimeout(pollEvents, 2000);
    });
  }

  function start() {
    $('pause').addEventListener('click', togglePause);
    $('filter').addEventListener('input', function () {
      window.localStorage.setItem(FILTER_KEY, $('filter').value);
      renderFolders();
      saveLocalStorage();
    });
    readToken().then(function () {
      setConnection('connected', 'Connected');
      return Promise.all([restoreLocalStorage(), loadPause()]);
    }).then(function () {
      pollEvents();
      return loadFolders();
    }).catch(function (error) {
      if (token === null) setConnection('failed', 'Not connected');
      showError(error instanceof HttpError && error.status === 401
        ? 'The agent asks for a user name and password (401).' : error.message);
    });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
