#!/usr/bin/python3
"""Peers of the owner check's tests, on a given bus.

agent BUS PID MODE LOG: a polkit authentication agent for process PID that
  notes each request ("begin <action> <message>") and each cancellation
  ("cancel") in LOG; MODE "dismiss" answers as a person who closes the dialog,
  "fail" as one whose password was wrong, "silent" never answers. Prints READY once registered.
authority BUS LOG: a stand-in that owns polkit's name and approves every
  check, noting each in LOG. Prints READY once it owns the name.
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

AGENT_IFACE = "org.freedesktop.PolicyKit1.AuthenticationAgent"
AUTHORITY_IFACE = "org.freedesktop.PolicyKit1.Authority"


def note(log, line):
    with open(log, "a") as f:
        f.write(line + "\n")


class Cancelled(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.PolicyKit1.Error.Cancelled"


class Agent(dbus.service.Object):
    def __init__(self, bus, mode, log):
        super().__init__(bus, "/com/telvar/test/agent")
        self.mode, self.log, self.pending = mode, log, []

    @dbus.service.method(AGENT_IFACE, in_signature="sssa{ss}sa(sa{sv})", out_signature="",
                         async_callbacks=("ok", "err"))
    def BeginAuthentication(self, action_id, message, icon, details, cookie, identities, ok, err):
        note(self.log, "begin %s %s" % (action_id, message))
        if self.mode == "dismiss":
            err(Cancelled("dismissed"))
        elif self.mode == "fail":
            ok()
        else:
            self.pending.append((ok, err))

    @dbus.service.method(AGENT_IFACE, in_signature="s", out_signature="")
    def CancelAuthentication(self, cookie):
        note(self.log, "cancel")
        for _, err in self.pending:
            err(Cancelled("cancelled"))
        self.pending = []


class Authority(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, "/org/freedesktop/PolicyKit1/Authority")
        self.log = log

    @dbus.service.method(AUTHORITY_IFACE, in_signature="(sa{sv})sa{ss}us", out_signature="(bba{ss})")
    def CheckAuthorization(self, subject, action_id, details, flags, cancel_id):
        note(self.log, "check %s" % action_id)
        return (True, False, {})


def start_time(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    role, address = sys.argv[1], sys.argv[2]
    bus = dbus.bus.BusConnection(address)
    if role == "agent":
        pid, mode, log = int(sys.argv[3]), sys.argv[4], sys.argv[5]
        keep = Agent(bus, mode, log)
        subject = ("unix-process", {"pid": dbus.UInt32(pid), "start-time": dbus.UInt64(start_time(pid)),
                                    "uid": dbus.Int32(__import__("os").getuid())})
        authority = bus.get_object("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority")
        authority.RegisterAuthenticationAgent(subject, "en_US.UTF-8", "/com/telvar/test/agent",
                                              dbus_interface=AUTHORITY_IFACE)
    else:
        log = sys.argv[3]
        keep = Authority(bus, log)
        name = dbus.service.BusName("org.freedesktop.PolicyKit1", bus)
    print("READY", flush=True)
    GLib.MainLoop().run()
    del keep


if __name__ == "__main__":
    main()
