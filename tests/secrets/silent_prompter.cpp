// An unlock prompter that takes its name on the session bus and then never answers a call: a
// prompt that the user leaves open. Started by the bus (scripts/with-secret-service --prompter).
//
//   qc_silent_prompter NAME...
#include <gio/gio.h>

namespace {

GDBusMessage *swallowCalls(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

} // namespace

int main(int argc, char **argv) {
    GError *error = nullptr;
    GDBusConnection *connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!connection) {
        g_printerr("qc_silent_prompter: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    g_dbus_connection_add_filter(connection, swallowCalls, nullptr, nullptr);
    for (int i = 1; i < argc; ++i)
        g_bus_own_name_on_connection(connection, argv[i], G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                     nullptr, nullptr, nullptr);
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    g_object_unref(connection);
    return 0;
}
