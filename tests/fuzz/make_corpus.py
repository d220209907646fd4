#!/usr/bin/env python3
# Writes the seed corpus of the control-device fuzz target: one program per command family.
# A program is a list of calls: a selector byte (index into the target's command table, or
# 0x80 followed by a 32-bit code), an argument kind (0 a raw value, 1 a valid record,
# 2 NULL, 3 unmapped, 4 running into an unmapped page), then the value (8 bytes) or the
# record's length (2 bytes) and bytes, then for records with a pointer its kind and length.
import os
import struct
import sys

IDX = dict(start=0, stop=1, list=2, dev=3, devpath=4, backing=5, err=6, fetch=7, unblock=8, locks=9,
           version=10, list2=11, count=12, errorcts=13, cowfile=14, start2=15, runio=16, waitto=17,
           nothread=18, fetch2=19, defreq=20)
RAW, VALID, NULL, UNMAPPED, HALF = 0, 1, 2, 3, 4
CHANGE_TRACKING, USER_SPACE_FILE = 1, 4


def raw(cmd, value=0):
    return bytes([IDX[cmd], RAW]) + struct.pack('<Q', value)


def rec(cmd, kind, body=b'', ptr=None):
    b = bytes([IDX[cmd], kind]) + struct.pack('<H', len(body)) + body
    if ptr is not None:
        b += bytes([ptr[0]]) + struct.pack('<H', ptr[1])
    return b


def code(c, kind=NULL):
    return bytes([0x80, *struct.pack('<I', c), kind]) + struct.pack('<H', 0)


def ssr(id=0, major=8, minor=1, mode=0, path=b'/dev/sda1', backing=b'snap'):
    return (struct.pack('<iiiii', id, major, minor, mode, 0) + b'sda1'.ljust(256, b'\0') +
            path.ljust(4096, b'\0') + backing.ljust(4096, b'\0') + b'/dev/sdb1')


def zti(session, fd, size):
    return struct.pack('<iiii', 0, session, fd, size)


SEEDS = {
    'version': rec('version', VALID) + rec('version', NULL) + rec('version', UNMAPPED) + rec('version', HALF),
    'fetch_v1': raw('unblock') + rec('fetch', VALID, struct.pack('<i', 16), (VALID, 16)) +
                rec('fetch', VALID, struct.pack('<i', 8), (UNMAPPED, 8)),
    'fetch_v2': rec('fetch2', VALID, struct.pack('<i', 4096), (HALF, 4096)) + raw('unblock') +
                rec('fetch2', HALF, struct.pack('<i', 1), (VALID, 1)) +
                rec('fetch2', VALID, struct.pack('<i', -1), (NULL, 0)),
    'sessions': rec('start2', VALID, ssr(mode=USER_SPACE_FILE | CHANGE_TRACKING)) +
                rec('runio', VALID, zti(1, 3, 65536), (VALID, 4096)) + rec('waitto', VALID, ssr(id=1)) +
                rec('dev', VALID, ssr(id=1)) + rec('nothread', VALID, ssr(id=1)) + rec('stop', VALID, ssr(id=1)),
    'queries': rec('start2', VALID, ssr(mode=USER_SPACE_FILE)) + rec('list', VALID) +
               rec('list2', VALID, struct.pack('<i', 16), (VALID, 16)) +
               rec('list2', VALID, struct.pack('<i', 4), (HALF, 4)) + rec('count', VALID) +
               rec('devpath', VALID, struct.pack('<i', 1)) + rec('backing', HALF, struct.pack('<i', 1)) +
               rec('err', VALID, struct.pack('<i', 1)),
    'io_thread': rec('runio', VALID, zti(1, 3, 8192), (VALID, 512)) +
                 rec('runio', VALID, zti(0, -1, 4096), (UNMAPPED, 256)),
    'other_codes': rec('start', VALID, ssr()) + raw('errorcts') + rec('cowfile', VALID) + raw('locks') +
                   rec('defreq', VALID, struct.pack('<Q', 0)) + code(0x40082a18) + code(0x00002a20) +
                   code(0xc0082a20, VALID),
}

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), 'corpus')
os.makedirs(out, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
