// GLib before Qt: gio's headers use names that Qt's keywords would replace.
#include <libsecret/secret.h>

#include "SecretServiceStore.h"
#include "Watchdog.h"

namespace {

// Labels are for display; find matches on the attributes, so a changed label loses no stored item.
const char itemLabel[] = "Quillcast pairing";

// What the user reads in the keyring's window for the item.
const char *labelFor(const SecretStore::Query &query) {
    return query.account == QLatin1StringView("page-certificate") ? "Quillcast phone page certificate"
                                                                 : itemLabel;
}
// Stored with the secret as a description of it; loadSecret returns the bytes without looking at
// this type.
const char contentType[] = "application/json";

// Items are found by service and account alone (not by schema name), as other tools see them.
const SecretSchema *pairingSchema() {
    // Static, because the function hands out its address. The entry with a null name ends the
    // attribute list.
    static const SecretSchema schema = {"com.lanternpost.Pairing",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
    return &schema;
}

// The status for a failed call. A cancelled call is one that the watchdog stopped.
std::int32_t statusOf(const GError *error) {
    // An error code has a meaning only within its domain, so the domain is tested first. Codes
    // that show that the service or the bus did not answer become notAvailable, denied access or a
    // locked keyring becomes interactionNotAllowed, and whatever is not listed becomes
    // otherFailure.
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
        case G_IO_ERROR_CANCELLED:
        case G_IO_ERROR_TIMED_OUT:
        case G_IO_ERROR_NOT_FOUND:
        case G_IO_ERROR_CONNECTION_REFUSED:
        case G_IO_ERROR_CLOSED:
        case G_IO_ERROR_BROKEN_PIPE:
        case G_IO_ERROR_NOT_CONNECTED:
            return SecretStatus::notAvailable;
        default:
            return SecretStatus::otherFailure;
        }
    }
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_NO_SERVER:
        // The spawn codes stand for a service that the bus tried to start on demand and could not,
        // which for the caller equals having none.
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            return SecretStatus::notAvailable;
        case G_DBUS_ERROR_ACCESS_DENIED:
            return SecretStatus::interactionNotAllowed;
        default:
            return SecretStatus::otherFailure;
        }
    }
    if (error->domain == SECRET_ERROR) {
        switch (error->code) {
        // Possible even after a successful unlock, as the keyring may lock again before the call
        // that uses it.
        case SECRET_ERROR_IS_LOCKED:
            return SecretStatus::interactionNotAllowed;
        case SECRET_ERROR_NO_SUCH_OBJECT:
            return SecretStatus::itemNotFound;
        default:
            return SecretStatus::otherFailure;
        }
    }
    return SecretStatus::otherFailure;
}

// Takes ownership of error, which must not be null because statusOf reads it at once. Where a call
// might fail without setting one, the callers test for that first.
std::int32_t takeStatus(GError *error) {
    const std::int32_t status = statusOf(error);
    g_error_free(error);
    return status;
}

// unique_ptr does not call its deleter for null, so the deleters here need no test of their own.
struct GObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using ServicePtr = std::unique_ptr<SecretService, GObjectDeleter>;
using ItemPtr = std::unique_ptr<SecretItem, GObjectDeleter>;
using CollectionPtr = std::unique_ptr<SecretCollection, GObjectDeleter>;

struct ValueDeleter {
    void operator()(SecretValue *value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueDeleter>;

struct HashDeleter {
    void operator()(GHashTable *table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashDeleter>;

AttributesPtr attributesFor(const SecretStore::Query &query) {
    // The byte arrays need to live only until secret_attributes_build returns, as the table holds
    // copies. The null at the end closes the argument list.
    const QByteArray service = query.service.toUtf8();
    const QByteArray account = query.account.toUtf8();
    return AttributesPtr(secret_attributes_build(pairingSchema(), "service", service.constData(),
                                                 "account", account.constData(), nullptr));
}

ValuePtr valueOf(const QByteArray &data) {
    // The size is passed along, so data with zero bytes inside is kept whole.
    return ValuePtr(secret_value_new(data.constData(), data.size(), contentType));
}

} // namespace

// The steps of one store operation; every call is bounded.
class SecretServiceSession {
public:
    // find, unlock and defaultCollection use the service that connect stores, so connect has to
    // succeed first. Each store call makes a session of its own.
    SecretServiceSession(std::chrono::milliseconds callBound, std::chrono::milliseconds promptBound)
        : m_callBound(callBound)
        , m_promptBound(promptBound) {}

    // The shared service proxy with an open session. Any failure here means that no service
    // answered.
    std::int32_t connect() {
        // The watchdog acts on the call through the cancellable, so it has to stay alive until the
        // call returns.
        Watchdog watchdog(m_callBound);
        GError *error = nullptr;
        m_service.reset(
            secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, watchdog.cancellable(), &error));
        if (!m_service) {
            if (error)
                g_error_free(error);
            return SecretStatus::notAvailable;
        }
        return SecretStatus::success;
    }

    // The one matching item, or itemNotFound. Secrets of unlocked items come along on request.
    std::int32_t find(const SecretStore::Query &query, bool loadSecret, ItemPtr *item) {
        const AttributesPtr attributes = attributesFor(query);
        Watchdog watchdog(m_callBound);
        GError *error = nullptr;
        // Without SECRET_SEARCH_ALL the list holds one item at most. Locked items are found too,
        // but without their secret, which is why copyMatching unlocks them and then calls
        // loadSecret.
        GList *items =
            secret_service_search_sync(m_service.get(), pairingSchema(), attributes.get(),
                                       loadSecret ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE,
                                       watchdog.cancellable(), &error);
        if (error) {
            g_list_free_full(items, g_object_unref);
            return takeStatus(error);
        }
        if (!items)
            return SecretStatus::itemNotFound;
        // The list owns a reference to its item and drops it on the next line, so the caller's
        // pointer needs one of its own first.
        item->reset(SECRET_ITEM(g_object_ref(items->data)));
        g_list_free_full(items, g_object_unref);
        return SecretStatus::success;
    }

    // Unlocks an item or collection. The service may show a prompt and wait for the user, so
    // the wait has the longer bound of its own. libsecret's unlock cannot be bounded safely
    // (cancelling it dismisses the prompt, which can leave the call or the daemon hanging), so
    // this speaks the Secret Service protocol itself and, when the bound passes, stops waiting
    // and leaves the prompt to the user: answering it later unlocks the keyring for next time.
    std::int32_t unlock(gpointer object) {
        // SecretService is itself a D-Bus proxy, which gives the connection and the unique name of
        // the process that owns the service. The calls and the signal subscription use that name,
        // so they all concern the same process.
        GDBusProxy *proxy = G_DBUS_PROXY(m_service.get());
        GDBusConnection *connection = g_dbus_proxy_get_connection(proxy);
        g_autofree gchar *owner = g_dbus_proxy_get_name_owner(proxy);
        if (!owner)
            return SecretStatus::notAvailable;
        const gchar *paths[] = {g_dbus_proxy_get_object_path(G_DBUS_PROXY(object)), nullptr};
        GError *error = nullptr;
        // Bounded by the timeout argument instead of a Watchdog. The reply holds the objects
        // unlocked at once and the path of a prompt, where "/" means that there is none.
        GVariant *reply = g_dbus_connection_call_sync(
            connection, owner, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
            "Unlock", g_variant_new("(^ao)", paths), G_VARIANT_TYPE("(aoo)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, callTimeout(), nullptr, &error);
        if (!reply)
            return takeStatus(error);
        GVariant *unlocked = nullptr;
        const gchar *prompt = nullptr;
        // '@ao' hands over a reference to the array, while '&o' only borrows the string from
        // reply. Hence promptPath copies it before reply is released.
        g_variant_get(reply, "(@ao&o)", &unlocked, &prompt);
        // Only one object was asked for, so a list that is not empty means that it is unlocked.
        const bool done = g_variant_n_children(unlocked) > 0;
        const bool needsPrompt = !done && g_strcmp0(prompt, "/") != 0;
        const QByteArray promptPath(prompt);
        g_variant_unref(unlocked);
        g_variant_unref(reply);
        if (done)
            return SecretStatus::success;
        // The object is still locked and there is no prompt through which the user could change
        // that.
        if (!needsPrompt)
            return SecretStatus::interactionNotAllowed;
        return runPrompt(connection, owner, promptPath.constData());
    }

    std::int32_t loadSecret(SecretItem *item, std::optional<QByteArray> *data) {
        // Present already when the search loaded it; an item that was locked then has to be asked
        // again after its unlock.
        ValuePtr value(secret_item_get_secret(item));
        if (!value) {
            Watchdog watchdog(m_callBound);
            GError *error = nullptr;
            if (!secret_item_load_secret_sync(item, watchdog.cancellable(), &error))
                return error ? takeStatus(error) : SecretStatus::otherFailure;
            value.reset(secret_item_get_secret(item));
        }
        // An item that still has no value leaves data as it was, with success as the status.
        if (value) {
            gsize length = 0;
            // bytes belongs to value, so the array takes a copy that outlives it.
            const gchar *bytes = secret_value_get(value.get(), &length);
            *data = QByteArray(bytes, qsizetype(length));
        }
        return SecretStatus::success;
    }

    // Changes the secret alone, so the item keeps its label and attributes.
    std::int32_t setSecret(SecretItem *item, const QByteArray &data) {
        const ValuePtr value = valueOf(data);
        Watchdog watchdog(m_callBound);
        GError *error = nullptr;
        if (!secret_item_set_secret_sync(item, value.get(), watchdog.cancellable(), &error))
            return error ? takeStatus(error) : SecretStatus::otherFailure;
        return SecretStatus::success;
    }

    std::int32_t defaultCollection(CollectionPtr *collection) {
        Watchdog watchdog(m_callBound);
        GError *error = nullptr;
        collection->reset(secret_collection_for_alias_sync(
            m_service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
            watchdog.cancellable(), &error));
        // A missing alias is not an error for libsecret, which then returns null and leaves error
        // unset; the two cases are therefore tested apart.
        if (error)
            return takeStatus(error);
        // No default collection: making one needs a new keyring password from the user, which
        // is the desktop's business, not ours.
        return *collection ? SecretStatus::success : SecretStatus::otherFailure;
    }

    std::int32_t create(SecretCollection *collection, const SecretStore::Query &query,
                        const QByteArray &data) {
        const AttributesPtr attributes = attributesFor(query);
        const ValuePtr value = valueOf(data);
        Watchdog watchdog(m_callBound);
        GError *error = nullptr;
        // SECRET_ITEM_CREATE_NONE does not ask to replace a matching item, so add has to look for
        // one before it calls this.
        ItemPtr item(secret_item_create_sync(collection, pairingSchema(), attributes.get(),
                                             labelFor(query), value.get(), SECRET_ITEM_CREATE_NONE,
                                             watchdog.cancellable(), &error));
        if (error)
            return takeStatus(error);
        return item ? SecretStatus::success : SecretStatus::otherFailure;
    }

private:
    // Shared between runPrompt, on whose stack it lives, and the two callbacks. dismissed starts
    // as true so that only a Completed signal that says otherwise can count as success.
    struct PromptWait {
        bool completed = false;
        bool dismissed = true;
        bool timedOut = false;
    };

    static void onPromptCompleted(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                  const gchar *, GVariant *parameters, gpointer data) {
        auto *wait = static_cast<PromptWait *>(data);
        // g_variant_get needs a format that matches the type; a signal of another shape is ignored
        // and the wait goes on.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)")))
            return;
        gboolean dismissed = TRUE;
        GVariant *result = nullptr;
        g_variant_get(parameters, "(bv)", &dismissed, &result);
        // The result is not needed, but unpacking 'v' gave a reference that has to be dropped.
        g_variant_unref(result);
        wait->completed = true;
        wait->dismissed = dismissed;
    }

    static gboolean onPromptTimeout(gpointer data) {
        static_cast<PromptWait *>(data)->timedOut = true;
        return G_SOURCE_REMOVE;
    }

    // Shows the prompt and waits, on a private main context, for its Completed signal or the
    // prompt bound, whichever comes first.
    std::int32_t runPrompt(GDBusConnection *connection, const gchar *owner, const gchar *prompt) {
        PromptWait wait;
        GMainContext *context = g_main_context_new();
        // GDBus delivers a signal in the context that was the thread's default at the time of
        // subscribing, so the push comes first. A private context also keeps the loop below from
        // running the application's own sources.
        g_main_context_push_thread_default(context);
        // Subscribed before Prompt is called, as the answer could otherwise arrive before anyone
        // listens. A signal that comes early waits in context until the loop runs.
        const guint subscription = g_dbus_connection_signal_subscribe(
            connection, owner, "org.freedesktop.Secret.Prompt", "Completed", prompt, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, onPromptCompleted, &wait, nullptr);

        std::int32_t status = SecretStatus::interactionNotAllowed;
        GError *error = nullptr;
        GVariant *reply = g_dbus_connection_call_sync(
            connection, owner, prompt, "org.freedesktop.Secret.Prompt", "Prompt",
            g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, callTimeout(),
            nullptr, &error);
        if (!reply) {
            status = takeStatus(error);
            // The service was reached but its prompt could not be shown, which for the caller is
            // the same as a prompt that the user dismissed.
            if (status != SecretStatus::notAvailable)
                status = SecretStatus::interactionNotAllowed;
        } else {
            g_variant_unref(reply);
            // Attached to context by hand, because g_timeout_add would put it on the default
            // context, which this loop does not run.
            GSource *timeout = g_timeout_source_new(guint(m_promptBound.count()));
            g_source_set_callback(timeout, onPromptTimeout, &wait, nullptr);
            g_source_attach(timeout, context);
            // Each pass blocks until a source is ready; the timeout source makes sure that one
            // will be.
            while (!wait.completed && !wait.timedOut)
                g_main_context_iteration(context, TRUE);
            g_source_destroy(timeout);
            g_source_unref(timeout);
            // If both flags are set in the same pass, the answer counts and not the timeout.
            status = wait.completed && !wait.dismissed ? SecretStatus::success
                                                       : SecretStatus::interactionNotAllowed;
        }

        // wait is on this stack, so the subscription that points to it has to end before the
        // method returns.
        g_dbus_connection_signal_unsubscribe(connection, subscription);
        // Dispatches queued for the subscription see it gone and do nothing with wait.
        while (g_main_context_pending(context))
            g_main_context_iteration(context, FALSE);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        return status;
    }

    // GDBus takes the timeout as an int of milliseconds, where -1 would mean its own default.
    int callTimeout() const { return int(m_callBound.count()); }

    std::chrono::milliseconds m_callBound;
    std::chrono::milliseconds m_promptBound;
    ServicePtr m_service;
};

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds callBound,
                                       std::chrono::milliseconds promptBound)
    : m_callBound(callBound)
    , m_promptBound(promptBound) {}

// Succeeds only when the service answers and has a default collection. A locked one counts as
// well, and unlock is not called, so probing does not ask for a prompt.
std::int32_t SecretServiceStore::probe() {
    SecretServiceSession session(m_callBound, m_promptBound);
    std::int32_t status = session.connect();
    CollectionPtr collection;
    if (status == SecretStatus::success)
        status = session.defaultCollection(&collection);
    return status;
}

std::int32_t SecretServiceStore::copyMatching(const Query &query, std::optional<QByteArray> *data) {
    // Each step runs only if the one before succeeded, so the first failure is what the caller
    // gets. The bounds apply to single calls and add up: with 5 s for calls and 60 s for the
    // prompt, a locked item may take 5 to connect, 5 to search, 5 for Unlock, 5 for Prompt, 60 for
    // the user and 5 to load, or 85 s together.
    SecretServiceSession session(m_callBound, m_promptBound);
    ItemPtr item;
    std::int32_t status = session.connect();
    if (status == SecretStatus::success)
        status = session.find(query, true, &item);
    if (status == SecretStatus::success && secret_item_get_locked(item.get()))
        status = session.unlock(item.get());
    if (status == SecretStatus::success)
        status = session.loadSecret(item.get(), data);
    return status;
}

std::int32_t SecretServiceStore::update(const Query &query, const QByteArray &data) {
    SecretServiceSession session(m_callBound, m_promptBound);
    ItemPtr item;
    std::int32_t status = session.connect();
    // The old secret is about to be replaced, so the search does not load it.
    if (status == SecretStatus::success)
        status = session.find(query, false, &item);
    if (status == SecretStatus::success && secret_item_get_locked(item.get()))
        status = session.unlock(item.get());
    if (status == SecretStatus::success)
        status = session.setSecret(item.get(), data);
    return status;
}

std::int32_t SecretServiceStore::add(const Query &query, const QByteArray &data,
                                     Accessibility /*the login keyring stays on this machine*/) {
    SecretServiceSession session(m_callBound, m_promptBound);
    ItemPtr existing;
    CollectionPtr collection;
    std::int32_t status = session.connect();
    if (status == SecretStatus::success) {
        // Never a second item for the same query.
        status = session.find(query, false, &existing);
        // An item that exists makes add fail; update is the call that changes it.
        if (status == SecretStatus::success)
            return SecretStatus::otherFailure;
        // Here itemNotFound is the good case, and the status of the collection lookup replaces it.
        // Any other failure stays and skips the remaining steps.
        if (status == SecretStatus::itemNotFound)
            status = session.defaultCollection(&collection);
    }
    // A new item needs an unlocked collection. The search comes before this, so the user is not
    // prompted for an add that an existing item would refuse anyway.
    if (status == SecretStatus::success && secret_collection_get_locked(collection.get()))
        status = session.unlock(collection.get());
    if (status == SecretStatus::success)
        status = session.create(collection.get(), query, data);
    return status;
}
