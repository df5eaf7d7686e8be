"""A desktop notification server for the end-to-end tests: owns org.freedesktop.Notifications on the
bus it is given, appends each Notify call to a JSON-lines file, and clicks a notification when the
test calls its extra method Click(id) (the server then emits ActionInvoked with "default", as a
desktop does when the notification's body is clicked).

    notification_server.py BUS_ADDRESS RECORD_FILE

`serving_notifications()` starts a bus of the test's own with this server on it.
"""
import json
import os
import subprocess
import sys
from contextlib import contextmanager

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
CONTROL = "org.tovel.TestNotifications"


class Server(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, PATH)
        self.record = record
        self.next_id = 0

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("tovel-test-notifications", "tovel", "1", "1.2")

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        self.next_id += 1
        with open(self.record, "a", encoding="utf-8") as f:
            f.write(json.dumps({"id": self.next_id, "app_name": str(app_name), "summary": str(summary),
                                "body": str(body), "actions": [str(a) for a in actions]}) + "\n")
        return dbus.UInt32(self.next_id)

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        self.NotificationClosed(notification_id, dbus.UInt32(3))

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, notification_id, reason):
        pass

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, notification_id, action_key):
        pass

    @dbus.service.method(CONTROL, in_signature="u", out_signature="")
    def Click(self, notification_id):
        self.ActionInvoked(notification_id, "default")


def main():
    address, record = sys.argv[1], sys.argv[2]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    server = Server(bus, record)
    name = dbus.service.BusName(NAME, bus)
    # Ready: the test waits for this line before it starts the program.
    print("ready", flush=True)
    GLib.MainLoop().run()
    del server, name


class Notifications:
    """The server as the test sees it: the calls recorded so far, and clicks."""

    def __init__(self, address, record):
        self.address = address
        self.record = record

    def calls(self):
        try:
            with open(self.record, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def click(self, notification_id):
        bus = dbus.bus.BusConnection(self.address)
        try:
            dbus.Interface(bus.get_object(NAME, PATH), CONTROL).Click(dbus.UInt32(notification_id))
        finally:
            bus.close()


@contextmanager
def serving_notifications(folder):
    """A session bus of the test's own (so no desktop's server answers) with the recording server on
    it; yields Notifications. Give the program DBUS_SESSION_BUS_ADDRESS = .address."""
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    server = None
    try:
        address = bus.stdout.readline().strip()
        if not address:
            raise AssertionError("the test's bus did not start")
        record = os.path.join(folder, "notify.jsonl")
        server = subprocess.Popen(["/usr/bin/python3", os.path.abspath(__file__), address, record],
                                  stdout=subprocess.PIPE, text=True)
        if server.stdout.readline().strip() != "ready":
            raise AssertionError("the notification server did not start")
        yield Notifications(address, record)
    finally:
        for process in (server, bus):
            if process is not None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()


if __name__ == "__main__":
    main()
