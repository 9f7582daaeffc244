#!/usr/bin/python3
# kwin_screenshot.py OUT: the whole screen as KWin itself composes it (its ScreenShot2
# interface), written to OUT as raw BGRA rows, 4 bytes a pixel and no padding; prints
# "WIDTH HEIGHT". KWin must let this process call it (kde-session.sh starts it with
# its permission checks for screenshots off).
import os
import sys

import dbus

bus = dbus.SessionBus()
shots = dbus.Interface(bus.get_object('org.kde.KWin', '/org/kde/KWin/ScreenShot2'), 'org.kde.KWin.ScreenShot2')
read_end, write_end = os.pipe()
meta = shots.CaptureWorkspace({'native-resolution': True}, dbus.types.UnixFd(write_end))
os.close(write_end)
chunks = []
while True:
    chunk = os.read(read_end, 1 << 20)
    if not chunk:
        break
    chunks.append(chunk)
data = b''.join(chunks)
width, height, stride = int(meta['width']), int(meta['height']), int(meta['stride'])
# Format 5 and 6 are QImage's RGB32 and ARGB32: BGRA bytes in memory on this machine.
if int(meta.get('format', 6)) not in (4, 5, 6) or len(data) < stride * height:
    sys.exit('unexpected screenshot: %s, %d bytes' % (dict(meta), len(data)))
with open(sys.argv[1], 'wb') as out:
    for y in range(height):
        out.write(data[y * stride:y * stride + width * 4])
print(width, height)
