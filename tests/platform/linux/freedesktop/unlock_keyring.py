#!/usr/bin/python3
"""Unlocks a gnome-keyring collection without a prompt, as the desktop's login does:
unlock_keyring.py COLLECTION_PATH, with the keyring's password on standard input.
Only for the test environment's own keyring (scripts/test-env.d/30-keyring.sh)."""
import sys

import dbus

bus = dbus.SessionBus()
service = bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets")
# A "plain" session carries the password unencrypted over this private test bus.
_, session = dbus.Interface(service, "org.freedesktop.Secret.Service").OpenSession(
    "plain", dbus.String("", variant_level=1))
internal = dbus.Interface(service, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface")
password = sys.stdin.buffer.read()
internal.UnlockWithMasterPassword(
    dbus.ObjectPath(sys.argv[1]),
    (session, dbus.ByteArray(b""), dbus.ByteArray(password), "text/plain"))
