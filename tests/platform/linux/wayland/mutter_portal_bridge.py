#!/usr/bin/python3
'''A headless stand-in for xdg-desktop-portal-gnome, for the tests on GNOME headless:
it serves org.freedesktop.portal.RemoteDesktop and .ScreenCast on the session bus and
carries each call over to Mutter's own org.gnome.Mutter.RemoteDesktop and .ScreenCast,
approving every request at once (there is nobody to click the dialog). Each call is
written to the log file given as the first argument. The monitor shared is the
connector given as the second argument (Meta-0 for --virtual-monitor).

All Mutter calls go over this process's one bus connection: Mutter ends a session
when the connection that made it goes.
'''
import os
import socket
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PORTAL = 'org.freedesktop.portal.Desktop'
PATH = '/org/freedesktop/portal/desktop'
RD = 'org.freedesktop.portal.RemoteDesktop'
SC = 'org.freedesktop.portal.ScreenCast'
REQUEST = 'org.freedesktop.portal.Request'
M_RD, M_SC = 'org.gnome.Mutter.RemoteDesktop', 'org.gnome.Mutter.ScreenCast'

log_path, connector = sys.argv[1], sys.argv[2]


def log(*words):
    with open(log_path, 'a') as f:
        f.write(' '.join(str(w) for w in words) + '\n')


class Request(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)

    @dbus.service.signal(REQUEST, signature='ua{sv}')
    def Response(self, code, results):
        pass

    @dbus.service.method(REQUEST)
    def Close(self):
        pass


class Session(dbus.service.Object):
    def __init__(self, bus, path, mutter_rd):
        super().__init__(bus, path)
        self.mutter_rd = mutter_rd
        self.streams = {}  # node → Mutter stream path

    @dbus.service.method('org.freedesktop.portal.Session')
    def Close(self):
        log('Close')
        self.mutter_rd.Stop()


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.sessions = {}

    def respond(self, sender, options, results):
        path = '/org/freedesktop/portal/desktop/request/%s/%s' % (
            sender[1:].replace('.', '_'), options.get('handle_token', 't'))
        request = Request(self.bus, path)
        GLib.timeout_add(5, lambda: (request.Response(dbus.UInt32(0), dbus.Dictionary(results, signature='sv')),
                                     request.remove_from_connection(), False)[-1])
        return dbus.ObjectPath(path)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ss', out_signature='v')
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        if interface == RD:
            return {'version': dbus.UInt32(2), 'AvailableDeviceTypes': dbus.UInt32(3)}
        if interface == SC:
            return {'version': dbus.UInt32(4), 'AvailableSourceTypes': dbus.UInt32(1),
                    'AvailableCursorModes': dbus.UInt32(3)}
        return {}

    @dbus.service.method(RD, in_signature='a{sv}', out_signature='o', sender_keyword='sender')
    def CreateSession(self, options, sender=None):
        log('CreateSession', dict(options))
        mutter = self.bus.get_object(M_RD, '/org/gnome/Mutter/RemoteDesktop')
        rd_path = mutter.CreateSession(dbus_interface=M_RD)
        rd = dbus.Interface(self.bus.get_object(M_RD, rd_path), M_RD + '.Session')
        path = '/org/freedesktop/portal/desktop/session/%s/%s' % (
            sender[1:].replace('.', '_'), options.get('session_handle_token', 's'))
        session = Session(self.bus, path, rd)
        session.rd_path = rd_path
        self.sessions[path] = session
        return self.respond(sender, options, {'session_handle': dbus.String(path)})

    @dbus.service.method(RD, in_signature='oa{sv}', out_signature='o', sender_keyword='sender')
    def SelectDevices(self, session, options, sender=None):
        log('SelectDevices', dict(options))
        return self.respond(sender, options, {})

    @dbus.service.method(SC, in_signature='oa{sv}', out_signature='o', sender_keyword='sender')
    def SelectSources(self, session, options, sender=None):
        log('SelectSources', dict(options))
        self.sessions[str(session)].cursor_mode = int(options.get('cursor_mode', 1))
        return self.respond(sender, options, {})

    @dbus.service.method(RD, in_signature='osa{sv}', out_signature='o', sender_keyword='sender',
                         async_callbacks=('ok', 'fail'))
    def Start(self, session_path, parent, options, sender=None, ok=None, fail=None):
        log('Start')
        session = self.sessions[str(session_path)]
        session_id = dbus.Interface(self.bus.get_object(M_RD, session.rd_path), dbus.PROPERTIES_IFACE).Get(
            M_RD + '.Session', 'SessionId')
        sc = self.bus.get_object(M_SC, '/org/gnome/Mutter/ScreenCast')
        sc_path = sc.CreateSession({'remote-desktop-session-id': session_id}, dbus_interface=M_SC)
        sc_session = dbus.Interface(self.bus.get_object(M_SC, sc_path), M_SC + '.Session')
        # Mutter's cursor modes: 0 hidden, 1 embedded, 2 metadata.
        mode = {1: 0, 2: 1, 4: 2}.get(getattr(session, 'cursor_mode', 2), 1)
        stream_path = sc_session.RecordMonitor(connector, {'cursor-mode': dbus.UInt32(mode)})
        stream = self.bus.get_object(M_SC, stream_path)

        def added(node):
            params = dbus.Interface(stream, dbus.PROPERTIES_IFACE).Get(M_SC + '.Stream', 'Parameters')
            props = {'source_type': dbus.UInt32(1)}
            if 'position' in params:
                props['position'] = dbus.Struct(params['position'], signature='ii')
            if 'size' in params:
                props['size'] = dbus.Struct(params['size'], signature='ii')
            session.streams[int(node)] = stream_path
            log('PipeWireStreamAdded', int(node), dict(props))
            ok(self.respond(sender, options, {
                'devices': dbus.UInt32(3),
                'streams': dbus.Array([dbus.Struct((dbus.UInt32(node), dbus.Dictionary(props, signature='sv')))],
                                      signature='(ua{sv})'),
                'restore_token': dbus.String('mutter-bridge-token')}))

        stream.connect_to_signal('PipeWireStreamAdded', added, dbus_interface=M_SC + '.Stream')
        session.mutter_rd.Start()

    @dbus.service.method(SC, in_signature='oa{sv}', out_signature='h')
    def OpenPipeWireRemote(self, session, options):
        log('OpenPipeWireRemote')
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(os.path.join(os.environ['XDG_RUNTIME_DIR'], 'pipewire-0'))
        fd = dbus.types.UnixFd(s.fileno())
        s.close()
        return fd

    # Input: the portal's calls, as Mutter's.
    def rd(self, session):
        return self.sessions[str(session)].mutter_rd

    @dbus.service.method(RD, in_signature='oa{sv}dd')
    def NotifyPointerMotion(self, session, options, dx, dy):
        log('NotifyPointerMotion', float(dx), float(dy))
        self.rd(session).NotifyPointerMotionRelative(dx, dy)

    @dbus.service.method(RD, in_signature='oa{sv}udd')
    def NotifyPointerMotionAbsolute(self, session, options, node, x, y):
        log('NotifyPointerMotionAbsolute', int(node), float(x), float(y))
        self.rd(session).NotifyPointerMotionAbsolute(self.sessions[str(session)].streams[int(node)], x, y)

    @dbus.service.method(RD, in_signature='oa{sv}iu')
    def NotifyPointerButton(self, session, options, button, state):
        log('NotifyPointerButton', int(button), int(state))
        self.rd(session).NotifyPointerButton(button, dbus.Boolean(state != 0))

    @dbus.service.method(RD, in_signature='oa{sv}dd')
    def NotifyPointerAxis(self, session, options, dx, dy):
        log('NotifyPointerAxis', float(dx), float(dy))
        self.rd(session).NotifyPointerAxis(dx, dy, dbus.UInt32(1 if options.get('finish') else 0))

    @dbus.service.method(RD, in_signature='oa{sv}ui')
    def NotifyPointerAxisDiscrete(self, session, options, axis, steps):
        log('NotifyPointerAxisDiscrete', int(axis), int(steps))
        self.rd(session).NotifyPointerAxisDiscrete(dbus.UInt32(axis), dbus.Int32(steps))

    @dbus.service.method(RD, in_signature='oa{sv}iu')
    def NotifyKeyboardKeycode(self, session, options, keycode, state):
        log('NotifyKeyboardKeycode', int(keycode), int(state))
        self.rd(session).NotifyKeyboardKeycode(dbus.UInt32(keycode), dbus.Boolean(state != 0))

    @dbus.service.method(RD, in_signature='oa{sv}iu')
    def NotifyKeyboardKeysym(self, session, options, keysym, state):
        log('NotifyKeyboardKeysym', int(keysym), int(state))
        self.rd(session).NotifyKeyboardKeysym(dbus.UInt32(keysym), dbus.Boolean(state != 0))


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
portal = Portal(bus)
name = dbus.service.BusName(PORTAL, bus)
GLib.MainLoop().run()
