"""Sign-in through the device flow, the stored session on the next start, and sign-out.

The "browser" is a small script that confirms the code on the local service, as a user would on its
confirmation page: registered as the handler for http links in the session's private XDG folders, or
known only through $BROWSER or an x-www-browser on PATH, as on a bare window manager."""

import glob
import json
import os
import re
import stat
import sys
import textwrap
import urllib.parse
import urllib.request

from harness import Session, main, wait_until

OVERLAY = ('island', 'chat')


def service_post(s, path, body):
    req = urllib.request.Request(s.service_url + path, data=json.dumps(body).encode(), method='POST',
                                 headers={'content-type': 'application/json'})
    with urllib.request.urlopen(req, timeout=10) as res:
        return json.load(res)


def service_requests(s):
    with urllib.request.urlopen(s.service_url + '/__test/requests', timeout=10) as res:
        return json.load(res)['requests']


def write_browser(s, name='browser'):
    """Writes a small "browser": a script that logs the address it is given and, for the sign-in page,
    confirms the code on the local service as a user would. Returns (script, log)."""
    folder = os.path.join(s.tmp, 'bin')
    os.makedirs(folder, exist_ok=True)
    log = os.path.join(s.tmp, 'browser.log')
    script = os.path.join(folder, name)
    with open(script, 'w') as f:
        f.write(textwrap.dedent('''\
            #!%s
            import re, sys, urllib.parse, urllib.request
            url = sys.argv[1]
            with open(%r, 'a') as log:
                log.write(url + '\\n')
            query = urllib.parse.parse_qs(urllib.parse.urlparse(url).query)
            if 'code' in query:
                # As a browser does: load the page, submit its form from the page's own origin.
                parts = urllib.parse.urlparse(url)
                origin = '%%s://%%s' %% (parts.scheme, parts.netloc)
                page = urllib.request.urlopen(url, timeout=10).read().decode()
                token = re.search('name="token" value="([0-9a-f]+)"', page).group(1)
                form = urllib.parse.urlencode({'code': query['code'][0], 'action': 'confirm', 'token': token}).encode()
                urllib.request.urlopen(urllib.request.Request(origin + '/device/confirm', form, {'Origin': origin}),
                                       timeout=10)
            ''' % (sys.executable, log)))
    os.chmod(script, stat.S_IRWXU)
    return script, log


def install_browser(s):
    """Registers the script as the default handler of http(s) links; returns the file it logs to."""
    script, log = write_browser(s)
    apps = os.path.join(s.data_home, 'applications')
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, 'quorvane-test-browser.desktop'), 'w') as f:
        f.write('[Desktop Entry]\nType=Application\nName=Test browser\nExec=%s %%u\n'
                'MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n' % script)
    with open(os.path.join(s.config_home, 'mimeapps.list'), 'w') as f:
        f.write('[Default Applications]\n'
                'x-scheme-handler/http=quorvane-test-browser.desktop\n'
                'x-scheme-handler/https=quorvane-test-browser.desktop\n')
    return log


def remove_browsers(s):
    """Takes every installed handler of web links out of the session, as on a desktop without a browser."""
    handlers = set()
    for folder in ('/usr/local/share/applications', '/usr/share/applications'):
        for path in glob.glob(os.path.join(folder, '**', '*.desktop'), recursive=True):
            with open(path, errors='replace') as f:
                types = re.search(r'^MimeType=(.*)$', f.read(), re.M)
            if types and re.search(r'x-scheme-handler/https?;', types.group(1) + ';'):
                handlers.add(os.path.relpath(path, folder).replace(os.sep, '-'))
    listed = ';'.join(sorted(handlers)) + ';' if handlers else ''
    with open(os.path.join(s.config_home, 'mimeapps.list'), 'w') as f:
        f.write('[Removed Associations]\nx-scheme-handler/http=%s\nx-scheme-handler/https=%s\n' % (listed, listed))


def mapped(s, app, label):
    return s.x.window_by_label(app.pid, label, mapped=True) is not None


def in_overlay(s, app):
    return all(mapped(s, app, l) for l in OVERLAY) and not mapped(s, app, 'login')


def click_button(s, app, label, text):
    """Clicks the button with this text in the window's page with the real pointer."""
    rect = app.page(label).eval('''
        const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === %s);
        if (!b) throw new Error('no button ' + %s);
        const r = b.getBoundingClientRect();
        return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    ''' % (json.dumps(text), json.dumps(text)))
    win = s.x.geometry(s.x.window_by_label(app.pid, label, mapped=True))
    s.x.move_pointer(win.x + int(rect['x']), win.y + int(rect['y']))
    s.x.click()


def drag_login_by_heading(s, app):
    """Moves the login window by dragging its heading with the real pointer."""
    win = s.x.window_by_label(app.pid, 'login', mapped=True)
    before = s.x.geometry(win)
    heading = app.page('login').eval('''
        const r = document.querySelector('h1').getBoundingClientRect();
        return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    ''')
    x, y = before.x + int(heading['x']), before.y + int(heading['y'])
    s.x.move_pointer(x, y)
    s.x.run('xdotool', 'mousedown', '1')
    for step in range(1, 6):
        s.x.move_pointer(x + 12 * step, y + 8 * step)
    s.x.run('xdotool', 'mouseup', '1')
    wait_until(lambda: s.x.geometry(win).x != before.x, 10, what='the login window to move')


def stored_token(app, label):
    return app.page(label).eval('''
        const entry = JSON.parse(localStorage.getItem('quorvane-auth') || 'null');
        return entry && entry.state.token;
    ''')


def test_sign_in_keep_session_sign_out():
    with Session() as s:
        s.start_service()
        service_post(s, '/__test/config', {'autoConfirm': False})
        browser_log = install_browser(s)

        # A fresh data folder: the login window alone, then the device flow through the browser.
        app = s.start_app(driver=True)
        app.wait_pages(deadline=60)
        wait_until(lambda: mapped(s, app, 'login'), what='the login window')
        assert not any(mapped(s, app, l) for l in OVERLAY)
        assert stored_token(app, 'login') is None
        # The permissions page runs hidden beside it and reads the host's permission status.
        wait_until(lambda: app.page('permissions').eval(
            "return document.querySelector('h1').textContent;") == 'You\u2019re all set', what='the permissions page')
        drag_login_by_heading(s, app)
        click_button(s, app, 'login', 'Sign in with browser')
        wait_until(lambda: in_overlay(s, app), 30, what='the overlay after sign-in')

        opened = open(browser_log).read().split()
        assert len(opened) == 1 and urllib.parse.urlparse(opened[0]).path == '/device', opened
        token = stored_token(app, 'login')
        assert token, 'no session stored'
        # Every page follows the session through the shared storage.
        wait_until(lambda: stored_token(app, 'island') == token, what='the island page to see the session')
        starts = [r for r in service_requests(s) if r['path'] == '/auth/desktop/start']
        assert len(starts) == 1, starts

        app.page('chat').invoke('quit_app')
        assert app.wait_exit(20) == 0

        # The stored session opens the overlay directly, with no new sign-in.
        app = s.start_app(driver=True)
        app.wait_pages(deadline=60)
        wait_until(lambda: in_overlay(s, app), 30, what='the overlay from the stored session')
        assert stored_token(app, 'login') == token
        assert len([r for r in service_requests(s) if r['path'] == '/auth/desktop/start']) == 1
        assert len(open(browser_log).read().split()) == 1

        # Signing out returns to the login window and clears the session in every page.
        app.page('island').invoke('sign_out')
        wait_until(lambda: mapped(s, app, 'login') and not any(mapped(s, app, l) for l in OVERLAY), 20,
                   what='the login window after sign-out')
        for label in ('login', 'island', 'chat'):
            wait_until(lambda: stored_token(app, label) is None, what='%s to drop the session' % label)
        shot = os.environ.get('QUORVANE_E2E_SHOT')
        if shot:
            s.x.screenshot(shot)


def chat_error(app):
    return app.page('chat').eval('const e = document.querySelector(".practice-error"); return e ? e.textContent : null')


def test_revoked_session_gives_the_login_window_and_a_clean_chat_after_signing_in_again():
    with Session() as s:
        s.start_service()
        service_post(s, '/__test/config', {'autoConfirm': False})
        install_browser(s)
        app = s.start_app(driver=True)
        app.wait_pages(deadline=60)
        wait_until(lambda: mapped(s, app, 'login'), what='the login window')
        click_button(s, app, 'login', 'Sign in with browser')
        wait_until(lambda: in_overlay(s, app), 30, what='the overlay after sign-in')
        first = stored_token(app, 'login')
        wait_until(lambda: app.page('chat').eval('return !!document.getElementById("practice-body")'), 20,
                   what='the chat page ready')

        # The service forgets every session (as after a restart); the next question meets a 401.
        service_post(s, '/__test/revoke-sessions', {})
        s.x.key('ctrl+4')
        wait_until(lambda: mapped(s, app, 'login') and not any(mapped(s, app, l) for l in OVERLAY), 30,
                   what='the login window after the session ended')
        assert chat_error(app) == 'Please sign in again: your Quorvane session has ended.', chat_error(app)

        click_button(s, app, 'login', 'Sign in with browser')
        wait_until(lambda: in_overlay(s, app), 30, what='the overlay after signing in again')
        wait_until(lambda: stored_token(app, 'chat') not in (None, first), what='the chat page to see the new session')
        assert chat_error(app) is None, chat_error(app)
        # The chat works in the new session.
        s.x.key('ctrl+4')
        wait_until(lambda: app.page('chat').eval(
            'return !!document.querySelector(".question-view") && '
            '!document.querySelector(".practice-status")'), 30, what='a practice question in the new session')
        assert chat_error(app) is None, chat_error(app)


def login_view(app):
    """The login card's error, and whether it shows the code to confirm."""
    return app.page('login').eval('''
        const e = document.querySelector("[role=alert]");
        return { error: e && e.textContent, waiting: document.body.textContent.includes("Continue in your browser") };
    ''')


def test_a_bare_window_manager_signs_in_through_its_browser_setting():
    # No desktop entry handles web links, as under a plain window manager: the browser is known only
    # through $BROWSER, or through Debian's x-www-browser on PATH.
    for setting in ('BROWSER', 'x-www-browser'):
        with Session() as s:
            s.start_service()
            service_post(s, '/__test/config', {'autoConfirm': False})
            remove_browsers(s)
            if setting == 'BROWSER':
                script, log = write_browser(s)
                env = {'BROWSER': script}
            else:
                script, log = write_browser(s, 'x-www-browser')
                env = {'BROWSER': '', 'PATH': os.path.dirname(script) + os.pathsep + os.environ['PATH']}
            app = s.start_app(driver=True, env=env)
            app.wait_pages(deadline=60)
            wait_until(lambda: mapped(s, app, 'login'), what='the login window')
            click_button(s, app, 'login', 'Sign in with browser')
            wait_until(lambda: in_overlay(s, app), 30, what='the overlay after signing in through %s' % setting)
            opened = open(log).read().split()
            assert len(opened) == 1 and urllib.parse.urlparse(opened[0]).path == '/device', (setting, opened)
            assert stored_token(app, 'login'), setting
            assert not app.stderr.matching(r'^Quorvane: cannot open'), app.stderr.matching(r'^Quorvane: cannot open')


def test_no_browser_for_the_sign_in_page():
    with Session() as s:
        s.start_service()
        remove_browsers(s)
        app = s.start_app(driver=True, env={'BROWSER': ''})
        app.wait_pages(deadline=60)
        wait_until(lambda: mapped(s, app, 'login'), what='the login window')
        click_button(s, app, 'login', 'Sign in with browser')
        # The desktop has no handler, so a launcher looks for a browser, finds none and says what to do.
        line = app.wait_stderr(r'^Quorvane: cannot open the browser: ', 30)
        assert re.search(r'^Quorvane: cannot open the browser: no program is set to open web links: .+; '
                         r'(xdg-open|sensible-browser) found no browser either \(exit status [1-9]\d*\); '
                         r'set a default web browser, then try again$', line), line
        # The card fails the sign-in at once, back at the sign-in button, and nothing is polled.
        failed = {'error': 'Something went wrong', 'waiting': False}
        wait_until(lambda: login_view(app) == failed, 10, what='the failed sign-in on the login card')
        requests = [r['path'] for r in service_requests(s) if r['path'].startswith('/auth/desktop/')]
        assert requests == ['/auth/desktop/start'], requests
        assert len(app.stderr.matching(r'^Quorvane: cannot open the browser: ')) == 1
        assert not in_overlay(s, app)
        # The sign-up page fails the same way, with the same advice, and the card ignores the failure.
        click_button(s, app, 'login', 'Create a free account')
        app.wait_stderr(r'^Quorvane: cannot open the browser: .*, then try again$', 30, count=2)
        assert login_view(app) == failed, login_view(app)


if __name__ == '__main__':
    main([test_sign_in_keep_session_sign_out,
          test_revoked_session_gives_the_login_window_and_a_clean_chat_after_signing_in_again,
          test_a_bare_window_manager_signs_in_through_its_browser_setting,
          test_no_browser_for_the_sign_in_page])
