"""The shell: windows, embedded pages, the page bridge, events, refusals and exit."""

import json
import os
import re
import shutil
import signal
import subprocess

from harness import PageError, main, wait_until
from pulse_server import PulseServer
from test_chat import sign_in
from test_chat_listening import status_text

LABELS = ('login', 'permissions', 'island', 'chat')


def start(s):
    app = s.start_app(driver=True)
    app.wait_pages()
    return app


def rejection(page, cmd, args=None):
    try:
        page.invoke(cmd, args)
    except PageError as err:
        assert err.type == 'string', 'rejection is not plain text: %r (%s)' % (err.error, err.type)
        return err.error
    raise AssertionError('%s was not rejected' % cmd)


def test_login_window_maps_with_its_embedded_page(s):
    app = start(s)
    login = wait_until(lambda: s.x.window_by_label(app.pid, 'login', mapped=True), what='login window mapped')
    assert s.x.title(login) == 'Quorvane'
    geometry = s.x.geometry(login)
    assert (geometry.width, geometry.height) == (380, 320), geometry
    assert {'_NET_WM_STATE_ABOVE', '_NET_WM_STATE_SKIP_TASKBAR'} <= s.x.net_wm_state(login)
    # No frame (Motif hints: decorations field 0) and the brand mark as the window icon.
    assert s.x.prop(login, '_MOTIF_WM_HINTS').split(', ')[2] == '0x0'
    assert s.x.prop(login, '_NET_WM_ICON').startswith('Icon (32 x 32)')
    # The other three exist from the start but stay hidden.
    for label in ('permissions', 'island', 'chat'):
        assert s.x.window_by_label(app.pid, label, mapped=False), label

    page = app.page('login')
    info = page.eval("""
        const script = document.querySelector('script[type=module]');
        return { href: location.href, title: document.title, script: script && script.getAttribute('src') };
    """)
    assert info['href'] == 'quorvane://localhost/login.html', info
    assert info['title'] == 'Quorvane', info
    assert info['script'].startswith('/assets/') and info['script'].endswith('.js'), info

    # Path normalisation, fallbacks and media types of the app scheme, seen by the page itself.
    served = page.eval("""
        const out = {};
        for (const path of ['/login', '/login/', '/Login.html', '/no/such/file', '/', '/brand/mark-on-dark.png',
                            '/login%2Ehtml', SCRIPT]) {
          const r = await fetch(path);
          const text = await r.text();
          out[path] = { type: r.headers.get('content-type'), title: (text.match(/<title>([^<]*)/) || [])[1] || null,
                        root: text.includes('src="/assets/') && text.includes('login') };
        }
        return out;
    """.replace('SCRIPT', json.dumps(info['script'])))
    assert served['/login']['type'] == 'text/html' and served['/login']['root'], served['/login']
    assert served['/login/']['root'], served['/login/']
    assert served['/login%2Ehtml']['root'], served['/login%2Ehtml']
    for generic in ('/Login.html', '/no/such/file', '/'):
        assert served[generic]['type'] == 'text/html' and not served[generic]['root'], (generic, served[generic])
    assert served['/brand/mark-on-dark.png']['type'] == 'image/png'
    assert served[info['script']]['type'] == 'text/javascript'


def test_invoke_replies_with_a_value_or_a_plain_text_rejection(s):
    app = start(s)
    page = app.page('island')
    # Members arrive in the order the host wrote them.
    status = page.eval("return JSON.stringify(await bridge.invoke('permissions_status'));")
    assert status == '{"screen":"granted","microphone":"granted"}', status
    assert page.invoke('permissions_needs_setup') is False
    assert page.invoke('plugin:window|is_visible') is False  # the island is hidden at start
    assert app.page('login').invoke('plugin:window|is_visible') is True

    cases = [
        ('set_theme', {}, 'Command set_theme not found'),
        ('dispatch_app_action', {}, 'invalid args `action` for command `dispatch_app_action`: '
                                    'command dispatch_app_action missing required key action'),
        ('permissions_open_settings', {'pane': 7}, 'invalid args `pane` for command `permissions_open_settings`: '
                                                   'invalid type: integer `7`, expected a string'),
        ('plugin:window|close', {}, 'Command plugin:window|close not allowed by ACL'),
        ('plugin:webview|set_webview_zoom', {}, 'Command plugin:webview|set_webview_zoom not allowed by ACL'),
        ('plugin:tray|new', {}, 'plugin tray not found'),
        ('plugin:window|available_monitors', {}, 'Command plugin:window|available_monitors not found'),
        ('plugin:opener|open_url', {'url': 'file:///etc/passwd'}, 'Not allowed to open url file:///etc/passwd'),
        ('plugin:updater|install', {}, 'updates are disabled: no update signing key is configured'),
    ]
    for cmd, args, expected in cases:
        assert rejection(page, cmd, args) == expected, cmd


def test_host_and_page_events_reach_every_page(s):
    app = start(s)
    pages = [app.page(label) for label in LABELS]
    for page in pages:
        page.listen('app-action')
        page.listen('screenshots-changed')

    # A host event: the command relays the action to every page.
    assert pages[0].invoke('dispatch_app_action', {'action': 'explain_screen'}) is None
    for page in pages:
        wait_until(lambda: ['app-action', 'explain_screen'] in page.events(), what='app-action in ' + page.label)

    # A page event: the chat page's emit is broadcast to all four, itself included.
    pages[3].eval("await bridge.invoke('plugin:event|emit', {event: 'screenshots-changed', payload: 3});")
    for page in pages:
        wait_until(lambda: ['screenshots-changed', 3] in page.events(), what='broadcast in ' + page.label)

    # Object payloads keep the order of their members on the way through the host.
    pages[1].listen('order-test')
    pages[2].invoke('plugin:event|emit', {'event': 'order-test', 'payload': {'z': 1, 'a': {'y': 2, 'b': 3}}})
    wait_until(lambda: pages[1].eval(
        "const e = drv.events.find((e) => e[0] === 'order-test'); return e && JSON.stringify(e[1]);")
        == '{"z":1,"a":{"y":2,"b":3}}', what='ordered payload')

    # After unlisten, a page hears nothing more of that event.
    login = pages[0]
    listener = login.listen('gate-test')
    login.invoke('plugin:event|unlisten', {'event': 'gate-test', 'eventId': listener})
    pages[1].listen('gate-test')
    pages[2].invoke('plugin:event|emit', {'event': 'gate-test', 'payload': 'x'})
    wait_until(lambda: ['gate-test', 'x'] in pages[1].events(), what='gate-test in permissions')
    assert ['gate-test', 'x'] not in login.events()


def test_requests_without_the_key_or_from_another_origin_get_no_answer(s):
    app = start(s)
    page = app.page('login')
    page.eval("""
        const channel = window.webkit.messageHandlers.quorvane;
        window.__unkeyed = 'pending';
        channel.postMessage({cmd: 'quit_app', args: {}}).then(() => window.__unkeyed = 'answered',
                                                               () => window.__unkeyed = 'rejected');
        channel.postMessage(JSON.stringify({key: 'not-the-key', cmd: 'quit_app', args: {}}));
    """)
    app.wait_stderr(r"^Quorvane: ignored a page message without a valid invoke key in window 'login'$", count=2)

    # A frame with an opaque origin has no bridge and is refused the same way.
    page.eval("""
        const frame = document.createElement('iframe');
        frame.setAttribute('sandbox', 'allow-scripts');
        frame.srcdoc = '<script>window.webkit.messageHandlers.quorvane.postMessage(' +
                       '{key: String(window.__QUORVANE_BRIDGE__), cmd: "quit_app", args: {}});<\\/script>';
        document.body.appendChild(frame);
    """)
    app.wait_stderr(r'ignored a page message without a valid invoke key', count=3)

    # The program is still running and answers the keyed bridge; the refused calls stay unanswered.
    assert page.invoke('permissions_needs_setup') is False
    assert app.running()
    assert page.eval('return window.__unkeyed;') == 'pending'


def test_pages_cannot_leave_the_app_scheme(s):
    app = start(s)
    page = app.page('chat')
    elsewhere = app.driver.base + '/elsewhere'
    # A dropped file would navigate to its file: address; the engine refuses that one itself.
    page.eval("location.href = 'file:///etc/hostname';")
    page.eval('location.href = %s;' % json.dumps(elsewhere))
    app.wait_stderr(r"refused to leave the app's pages in window 'chat'")
    assert page.eval('return location.href;') == 'quorvane://localhost/chat.html'
    assert [h for h in app.driver.hellos if h[0] == 'chat'] == [('chat', 'quorvane://localhost/chat.html')]


def test_local_storage_is_shared_and_survives_a_restart(s):
    app = start(s)
    chat = app.page('chat')
    chat.eval("""
        window.__seen = [];
        window.addEventListener('storage', (e) => window.__seen.push([e.key, e.newValue]));
    """)
    app.page('login').eval("localStorage.setItem('quorvane-auth', JSON.stringify({state: {token: 't'}, version: 2}));")
    wait_until(lambda: chat.eval('return window.__seen;'), what='storage event in chat')
    assert chat.eval("return localStorage.getItem('quorvane-auth');") == '{"state":{"token":"t"},"version":2}'

    app.page('login').eval("bridge.invoke('quit_app');")
    assert app.wait_exit() == 0
    again = s.start_app(driver=True)
    again.wait_pages()
    assert again.page('island').eval("return localStorage.getItem('quorvane-auth');") == \
        '{"state":{"token":"t"},"version":2}'


def test_a_termination_signal_still_saves_the_settings(s):
    app = start(s)
    chat = app.page('chat')
    chat.invoke('plugin:window|show')
    window = wait_until(lambda: s.x.window_by_label(app.pid, 'chat', mapped=True), what='chat shown')
    s.x.run('xdotool', 'windowmove', str(window), '100', '200')
    wait_until(lambda: s.x.geometry(window).x == 100, what='chat moved')
    chat.invoke('plugin:window|is_visible')  # the move has reached the program before this reply
    app.popen.send_signal(signal.SIGTERM)
    assert app.wait_exit() == 128 + signal.SIGTERM
    with open(os.path.join(s.data_dir, 'window.json')) as f:
        assert json.load(f)['chatBounds'] == {'x': 100, 'y': 200}
    assert oct(os.stat(os.path.join(s.data_dir, 'window.json')).st_mode & 0o777) == oct(0o600)
    assert oct(os.stat(s.data_dir).st_mode & 0o777) == oct(0o700)


def test_quit_app_ends_the_process_with_0(s):
    app = start(s)
    app.page('login').eval("bridge.invoke('quit_app');")
    assert app.wait_exit() == 0


def test_restart_app_starts_a_new_instance_with_the_same_arguments(s):
    # The program runs from a copy that is replaced while it runs, as an update or a reinstall does:
    # the restart starts the file now at that path.
    binary = os.path.join(s.tmp, 'quorvane')
    shutil.copy(os.environ['QUORVANE_BIN'], binary)
    saved = os.environ['QUORVANE_BIN']
    os.environ['QUORVANE_BIN'] = binary
    try:
        app = s.start_app('--first', 'two words', driver=True)
    finally:
        os.environ['QUORVANE_BIN'] = saved
    app.wait_pages()
    # A replacement that cannot run yet: the restart says so and this instance keeps running.
    shutil.copy(binary, binary + '.new')
    os.chmod(binary + '.new', 0o644)
    os.replace(binary + '.new', binary)
    try:
        app.page('login').invoke('restart_app')
        raise AssertionError('a restart that started nothing was accepted')
    except PageError as err:
        assert re.match(r'^cannot restart Quorvane: the new instance did not start: .*Permission denied',
                        err.error), err.error
    assert app.running() and app.page('login').invoke('is_overlay_active') is False
    os.chmod(binary, 0o755)
    app.page('login').eval("bridge.invoke('restart_app');")
    assert app.wait_exit() == 0

    def new_login():
        for w in s.x.search(title='^Quorvane$'):
            if s.x.prop(w, 'WM_WINDOW_ROLE') == 'login' and s.x.is_mapped(w):
                pid = int(s.x.prop(w, '_NET_WM_PID'))
                if pid != app.pid:
                    return pid
    pid = wait_until(new_login, 30, what='the new instance')
    assert os.readlink('/proc/%d/exe' % pid) == binary
    with open('/proc/%d/cmdline' % pid, 'rb') as f:
        assert f.read().split(b'\0')[1:-1] == [b'--first', b'two words']
    wait_until(lambda: len([h for h in app.driver.hellos if h[0] == 'login']) >= 2, 30, what='new pages')
    app.page('login').eval("bridge.invoke('quit_app');")
    wait_until(lambda: not os.path.exists('/proc/%d' % pid) or open('/proc/%d/stat' % pid).read().split()[2] == 'Z',
               what='the new instance to quit')


def web_processes(app):
    """The program's live web processes (a killed one may linger as a zombie until it is reaped)."""
    out = subprocess.run(['pgrep', '-g', str(app.pid), '-f', 'WebKitWebProcess'], stdout=subprocess.PIPE,
                         text=True).stdout.split()
    live = []
    for pid in out:
        try:
            with open('/proc/%s/stat' % pid) as f:
                if f.read().rsplit(')', 1)[1].split()[0] != 'Z':
                    live.append(int(pid))
        except OSError:
            pass
    return live


def kill_web_processes(app):
    """Ends the program's web processes at once, as a crash would; returns how many there were."""
    pids = web_processes(app)
    for pid in pids:
        os.kill(pid, signal.SIGKILL)
    return len(pids)


def loads(app, label):
    return len([h for h in app.driver.hellos if h[0] == label])


def wait_loaded(app, count):
    for label in LABELS:
        wait_until(lambda: loads(app, label) == count, 30, what='the %s page loaded %d times' % (label, count))


def thumbnails(chat):
    return chat.eval('return document.querySelectorAll("#screenshot-strip img").length')


def test_pages_that_lose_their_web_process_show_the_truth_when_loaded_again(s):
    with PulseServer() as pulse:
        s.start_service()
        app = s.start_app(driver=True, env={k: v for k, v in pulse.env().items() if k.startswith('PULSE_')})
        app.wait_pages()
        sign_in(s, app)
        wait_until(lambda: s.x.window_by_label(app.pid, 'chat', mapped=True), 20, what='the overlay')
        island_win = s.x.window_by_label(app.pid, 'island')
        chat = app.page('chat')
        wait_until(lambda: chat.eval('return !!document.getElementById("practice-body")'), 20, what='chat page ready')
        assert len(web_processes(app)) == 1
        # Away from the pill, so nothing but the test opens the island.
        s.x.move_pointer(5, 795)

        # Listening, with the island's panel open and held open as while a field in it has the focus.
        s.x.key('ctrl+3')
        wait_until(lambda: status_text(chat) == 'Listening', 20, what='the chat listening')
        wait_until(lambda: pulse.recording_streams() == 2, 20, what='both captures on the sound server')
        app.page('island').invoke('island_set_locked', {'locked': True})
        app.page('island').invoke('island_expand')
        wait_until(lambda: len(s.x.input_shape(island_win)) == 1 and s.x.input_shape(island_win)[0][2] == 460,
                   what='the open panel taking the mouse')

        # A shortcut pressed right after the loss, while no page is there to act on it.
        assert kill_web_processes(app) == 1
        s.x.key('ctrl+2')
        # Nothing records once the pages say it does not; the island takes no clicks while collapsed.
        wait_until(lambda: pulse.recording_streams() == 0, 20, what='the captures stopped')
        assert s.x.input_shape(island_win) == [], s.x.input_shape(island_win)
        wait_loaded(app, 2)
        wait_until(lambda: s.x.window_by_label(app.pid, 'chat', mapped=True), 20, what='the overlay still shown')

        # The shortcut acts once the new chat page listens, and once only.
        wait_until(lambda: thumbnails(chat) == 1, 20, what='the screenshot of the shortcut pressed during the loss')
        # One web process serves the four pages again.
        assert len(web_processes(app)) == 1, web_processes(app)
        assert status_text(chat) is None
        assert s.x.input_shape(island_win) == []
        # The first press of the listening shortcut starts listening, as the page says it is off.
        s.x.key('ctrl+3')
        wait_until(lambda: status_text(chat) == 'Listening', 20, what='listening again with one press')
        wait_until(lambda: pulse.recording_streams() == 2, 20, what='both captures again')
        s.x.key('ctrl+3')
        wait_until(lambda: pulse.recording_streams() == 0, 20, what='listening stopped with the next press')
        assert thumbnails(chat) == 1
        for label in LABELS:
            app.wait_stderr(r"the page of window '%s' lost its web process \(it crashed\); loading it again" % label)
        app.wait_stderr(r"listening stopped: the page of window '(chat|island)' was lost")
        app.wait_stderr(r"the island's panel closed: its page was lost")


def test_a_hidden_overlay_stays_hidden_when_its_pages_load_again(s):
    s.start_service()
    app = start(s)
    sign_in(s, app)
    wait_until(lambda: s.x.window_by_label(app.pid, 'chat', mapped=True), 20, what='the overlay')
    s.x.key('ctrl+1')
    wait_until(lambda: not s.x.window_by_label(app.pid, 'chat', mapped=True), 20, what='the overlay hidden')

    assert kill_web_processes(app) >= 1
    wait_loaded(app, 2)
    # The login page finds its session and enters the overlay again, which stays hidden.
    wait_until(lambda: app.stderr.matching(r'the overlay is entered again while it is hidden; it stays hidden until '
                                           r'shown with its shortcut') or
               s.x.window_by_label(app.pid, 'chat', mapped=True), 30, what='the overlay entered again')
    wait_until(lambda: app.page('chat').eval('return !!document.getElementById("practice-body")'), 20,
               what='the new chat page')
    for label in ('login', 'island', 'chat'):
        assert not s.x.window_by_label(app.pid, label, mapped=True), '%s shows' % label
    s.x.key('ctrl+1')
    wait_until(lambda: s.x.window_by_label(app.pid, 'chat', mapped=True) and
               s.x.window_by_label(app.pid, 'island', mapped=True), 20, what='the overlay shown with its shortcut')


def test_pages_lost_again_and_again_load_after_growing_pauses_then_end_the_program(s):
    s.start_service()
    app = start(s)
    sign_in(s, app)
    wait_until(lambda: s.x.window_by_label(app.pid, 'chat', mapped=True), 20, what='the overlay')
    chat = app.page('chat')

    assert kill_web_processes(app) >= 1
    wait_loaded(app, 2)
    # Lost again soon after: loaded once more after a pause, and the overlay works.
    wait_until(lambda: web_processes(app), 20, what='the new web process')
    assert kill_web_processes(app) == 1
    app.wait_stderr(r"the page of window 'chat' lost its web process again \(it crashed\), 2 times in a row; "
                    r"loading it again in 500 ms")
    wait_loaded(app, 3)
    s.x.key('ctrl+2')
    wait_until(lambda: thumbnails(chat) == 1, 20, what='a thumbnail in the chat page loaded the third time')
    assert len(web_processes(app)) == 1

    # A page that never stays up: no endless loads, and no dead window left on top.
    for loaded in (3, 4, 5):
        wait_loaded(app, loaded)
        wait_until(lambda: web_processes(app), 20, what='the new web process')
        assert kill_web_processes(app) == 1
    app.wait_stderr(r"the page of window 'chat' lost its web process again \(it crashed\), 5 times in a row; "
                    r"ending, as its window would stay on top with a dead page: start Quorvane again")
    assert app.wait_exit(30) == 1
    assert loads(app, 'chat') == 5


def test_focus_changes_reach_the_pages(s):
    app = start(s)
    login, chat = app.page('login'), app.page('chat')
    login.listen('window:focus')
    login.listen('window:blur')
    wait_until(lambda: s.x.window_by_label(app.pid, 'login', mapped=True))
    chat.invoke('plugin:window|show')
    chat.invoke('plugin:window|set_focus')
    wait_until(lambda: ['window:blur', 'login'] in login.events(), what='window:blur')
    login.invoke('plugin:window|set_focus')
    wait_until(lambda: ['window:focus', 'login'] in login.events(), what='window:focus')
    assert s.x.active_window() == s.x.window_by_label(app.pid, 'login')


def test_a_message_nested_too_deeply_is_refused_and_the_program_lives_on(s):
    app = start(s)
    page = app.page('island')
    # The engine itself refuses to serialise much more than 40,000 levels.
    for depth in (300, 40000):
        text = page.eval("""
            let deep = 1;
            for (let i = 0; i < %d; i++) deep = [deep];
            try {
              await bridge.invoke('set_island_expanded', {expanded: true, deep: deep});
              return 'answered';
            } catch (err) {
              return err;
            }
        """ % depth)
        assert text == 'message nested more than 256 levels deep', (depth, text)
    # Nesting as deep as the program's own messages ever go is served as usual.
    assert page.eval("return await bridge.invoke('set_island_expanded', "
                     "{expanded: true, deep: [[[[[[[[[[1]]]]]]]]]]});") is None
    assert page.invoke('permissions_needs_setup') is False
    assert app.running()


def test_everything_under_the_data_and_cache_folders_is_private(s):
    # Folders left open to others by an earlier version or by hand are made private again.
    cache_dir = os.path.join(s.cache_home, 'com.quorvane.desktop')
    for folder in (s.data_dir, os.path.join(s.data_dir, 'webview'), cache_dir):
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, 0o755)
    app = start(s)
    chat = app.page('chat')
    chat.eval("localStorage.setItem('quorvane-auth', JSON.stringify({state: {token: 't'}, version: 2}));")
    assert chat.invoke('plugin:window|show') is None
    window = wait_until(lambda: s.x.window_by_label(app.pid, 'chat', mapped=True), what='chat shown')
    s.x.run('xdotool', 'windowmove', str(window), '100', '200')
    shot = chat.invoke('take_screenshot')

    def written():
        names = [n for _, _, files in os.walk(s.data_dir) for n in files]
        return 'window.json' in names and os.path.basename(shot['filePath']) in names and \
            any(os.path.join('webview', 'localstorage') in root and files for root, _, files in os.walk(s.data_dir))
    wait_until(written, what='window.json, the screenshot and the local storage on disk')

    def open_to_others():
        found = []
        for top in (s.data_dir, cache_dir):
            found += [(top, oct(os.stat(top).st_mode & 0o777))] if os.stat(top).st_mode & 0o077 else []
            for root, dirs, files in os.walk(top):
                for name in dirs + files:
                    path = os.path.join(root, name)
                    mode = os.lstat(path).st_mode
                    if not os.path.islink(path) and mode & 0o077:
                        found.append((path, oct(mode & 0o777)))
        return found
    assert open_to_others() == []
    # Also once the pages have written their storage and the program has ended.
    app.page('login').eval("bridge.invoke('quit_app');")
    assert app.wait_exit() == 0
    assert open_to_others() == []


def test_a_service_address_that_is_no_web_address_stops_the_start(s):
    app = s.start_app(env={'QUORVANE_DEV_SERVICE_URL': '127.0.0.1:8787'})
    assert app.wait_exit() == 1
    app.wait_stderr(r'QUORVANE_DEV_SERVICE_URL must be an absolute http\(s\) URL without query or fragment, '
                    r'got "127\.0\.0\.1:8787"')
    assert s.x.search(pid=app.pid) == []


if __name__ == '__main__':
    main([
        test_login_window_maps_with_its_embedded_page,
        test_invoke_replies_with_a_value_or_a_plain_text_rejection,
        test_host_and_page_events_reach_every_page,
        test_requests_without_the_key_or_from_another_origin_get_no_answer,
        test_pages_cannot_leave_the_app_scheme,
        test_local_storage_is_shared_and_survives_a_restart,
        test_a_termination_signal_still_saves_the_settings,
        test_quit_app_ends_the_process_with_0,
        test_restart_app_starts_a_new_instance_with_the_same_arguments,
        test_focus_changes_reach_the_pages,
        test_pages_that_lose_their_web_process_show_the_truth_when_loaded_again,
        test_a_hidden_overlay_stays_hidden_when_its_pages_load_again,
        test_pages_lost_again_and_again_load_after_growing_pauses_then_end_the_program,
        test_a_message_nested_too_deeply_is_refused_and_the_program_lives_on,
        test_everything_under_the_data_and_cache_folders_is_private,
        test_a_service_address_that_is_no_web_address_stops_the_start,
    ])
