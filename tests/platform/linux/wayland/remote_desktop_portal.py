'''A stand-in for xdg-desktop-portal with the RemoteDesktop and ScreenCast interfaces,
for python3-dbusmock (`python3 -m dbusmock --template THIS_FILE`). Every request is
answered with a Response signal on its request object, as the real portal does once
the user approved: sessions are created, devices and sources selected, and Start
reports one monitor stream (node 42 at 0,0, 1920x1080), keyboard and pointer, and a
restore token (Start's answer waits while the file QUORVEL_PORTAL_HOLD names is
missing, as the dialog does for the user). The Notify* input calls do nothing; dbusmock records every call in
its log file, which the tests read.
'''
import inspect
import os

import dbus
import dbusmock.mockobject
from gi.repository import GLib

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.RemoteDesktop'
SYSTEM_BUS = False

SCREENCAST = 'org.freedesktop.portal.ScreenCast'
REQUEST = 'org.freedesktop.portal.Request'
SESSION = 'org.freedesktop.portal.Session'


def _sender():
    # dbusmock hands method code no caller: take it from dbus-python's frame.
    for frame in inspect.stack():
        message = frame.frame.f_locals.get('message')
        if hasattr(message, 'get_sender'):
            return message.get_sender()[1:].replace('.', '_')
    return 'unknown'


def _respond(mock, options, results, held=False):
    path = '/org/freedesktop/portal/desktop/request/%s/%s' % (_sender(), options.get('handle_token', 't'))
    mock.AddObject(path, REQUEST, {}, [])
    request = dbusmock.mockobject.objects[path]
    # QUORVEL_PORTAL_HOLD names a file: a held answer (the user's, in the dialog)
    # comes once that file exists.
    hold = os.environ.get('QUORVEL_PORTAL_HOLD') if held else None

    def emit():
        if hold and not os.path.exists(hold):
            return True
        request.EmitSignal(REQUEST, 'Response', 'ua{sv}', [dbus.UInt32(0), dbus.Dictionary(results, signature='sv')])
        return False

    GLib.timeout_add(10, emit)
    return dbus.ObjectPath(path)


def create_session(mock, options):
    session = '/org/freedesktop/portal/desktop/session/%s/%s' % (_sender(), options.get('session_handle_token', 's'))
    mock.AddObject(session, SESSION, {}, [('Close', '', '', '')])
    return _respond(mock, options, {'session_handle': dbus.String(session)})


def select(mock, _session, options):
    return _respond(mock, options, {})


def start(mock, _session, _parent, options):
    stream = dbus.Struct((dbus.UInt32(42), dbus.Dictionary({
        'position': dbus.Struct((dbus.Int32(0), dbus.Int32(0)), signature=None),
        'size': dbus.Struct((dbus.Int32(1920), dbus.Int32(1080)), signature=None),
        'source_type': dbus.UInt32(1),
    }, signature='sv')), signature=None)
    return _respond(mock, options, {
        'devices': dbus.UInt32(3),
        'streams': dbus.Array([stream], signature='(ua{sv})'),
        'restore_token': dbus.String('restore-token-1'),
    }, held=True)


def load(mock, _parameters):
    mock.AddProperties(MAIN_IFACE, {'version': dbus.UInt32(2), 'AvailableDeviceTypes': dbus.UInt32(3)})
    mock.AddProperties(SCREENCAST, {'version': dbus.UInt32(4), 'AvailableSourceTypes': dbus.UInt32(1),
                                    'AvailableCursorModes': dbus.UInt32(3)})
    mock.AddMethod(MAIN_IFACE, 'CreateSession', 'a{sv}', 'o', lambda self, o: create_session(self, o))
    mock.AddMethod(MAIN_IFACE, 'SelectDevices', 'oa{sv}', 'o', lambda self, s, o: select(self, s, o))
    mock.AddMethod(MAIN_IFACE, 'Start', 'osa{sv}', 'o', lambda self, s, p, o: start(self, s, p, o))
    mock.AddMethod(SCREENCAST, 'SelectSources', 'oa{sv}', 'o', lambda self, s, o: select(self, s, o))
    for name, sig in [('NotifyPointerMotion', 'oa{sv}dd'), ('NotifyPointerMotionAbsolute', 'oa{sv}udd'),
                      ('NotifyPointerButton', 'oa{sv}iu'), ('NotifyPointerAxis', 'oa{sv}dd'),
                      ('NotifyPointerAxisDiscrete', 'oa{sv}ui'), ('NotifyKeyboardKeycode', 'oa{sv}iu'),
                      ('NotifyKeyboardKeysym', 'oa{sv}iu')]:
        mock.AddMethod(MAIN_IFACE, name, sig, '', '')
