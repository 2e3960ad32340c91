/*
 * Decides whether pairing records live in the desktop's Secret Service or in a folder of files,
 * and moves or merges them when the file already holds some. An explicit choice goes straight
 * through makeSecretStore, while "auto" in chooseSecretStore probes the service, reads what the
 * stores hold and picks from that. The probe, the store objects, the removal and the merge reach
 * that path through StoreServices, which realStoreServices fills in. The choice enters the
 * settings when rememberStore is called with it, and that value decides whether a later start
 * waits for the service.
 */
#include "SecretStoreSelection.h"

#include "FileSecretStore.h"
#include "L10n.h"
#include "SecretServiceStore.h"
#include "PairingRecords.h"

#include "Defaults.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <exception>

using namespace Qt::StringLiterals;

QString KeystoreChoiceError::localizedDescription() const {
    return L10n::text(u"无效的 --keystore 选项“%@”：请使用 auto、secret-service 或 file:路径。"_s,
                      {m_choice});
}

QString defaultFileStoreFolder() {
    // XDG: a relative XDG_STATE_HOME is invalid and ignored.
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    // An unset variable reads as empty, so one test covers unset, empty and relative values:
    // "state" gives ~/.local/state/quillcast, while "/var/s" gives /var/s/quillcast.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + u"/.local/state"_s;
    return base + u"/quillcast"_s;
}

std::unique_ptr<SecretStore> makeSecretStore(const QString &choice, QString *notice) {
    // Cleared before the choice is looked at, so that an old text does not survive an explicit
    // choice or a throw. A null notice is allowed.
    if (notice)
        notice->clear();
    if (choice == u"secret-service"_s)
        return std::make_unique<SecretServiceStore>();
    if (choice.startsWith(u"file:"_s)) {
        // Drops the five characters of the prefix: "file:/tmp/k" gives "/tmp/k". A bare "file:"
        // leaves nothing and is rejected as a choice that names no store.
        const QString folder = choice.mid(5);
        if (folder.isEmpty())
            throw KeystoreChoiceError(choice);
        return std::make_unique<FileSecretStore>(folder);
    }
    if (choice != u"auto"_s)
        throw KeystoreChoiceError(choice);

    // This is the one choice that is probed here; "secret-service" returned above without asking
    // whether the service answers.
    auto service = std::make_unique<SecretServiceStore>();
    const std::int32_t status = service->probe();
    if (status == SecretStatus::success)
        return service;
    auto file = std::make_unique<FileSecretStore>(defaultFileStoreFolder());
    if (notice)
        *notice =
            L10n::text(u"无法连接 Secret Service（%@），配对记录改存于仅限本人访问的文件夹 %@。"_s,
                       {QString::number(status), file->folder()});
    return file;
}

namespace {

const QString secretServiceValue = u"secret-service"_s;
const QString fileValue = u"file"_s;

// An empty item counts as no records, and so does any failed read. A caller that must tell "not
// there" from "cannot say" has to look at the status of copyMatching itself. data must not be
// null, since it is dereferenced after a successful read.
bool holdsRecords(SecretStore &store, const SecretStore::Query &query,
                  std::optional<QByteArray> *data) {
    return store.copyMatching(query, data) == SecretStatus::success && *data && !(*data)->isEmpty();
}

} // namespace

QString StoreChoice::name() const {
    return kind == Kind::secretService
               ? L10n::text(u"Secret Service（桌面的密钥环）"_s)
               : L10n::text(u"文件夹 %@ 中的文件"_s, {folder});
}

MergedRecords mergePairingRecords(const QByteArray &service, const QByteArray &file) {
    MergedRecords merged;
    PairingRecords into;
    PairingRecords from;
    // Both sides are decoded before anything is combined, so a failure in either returns with data
    // unset, which chooseSecretStore takes as "do not write and do not remove".
    try {
        into = PairingRecords::decode(service);
        from = PairingRecords::decode(file);
    } catch (const std::exception &) {
        return merged; // not records of ours: nothing is merged, nothing lost
    }
    merged.sameIdentity = into.identity == from.identity;
    for (const RememberedDevice &device : std::as_const(from.devices)) {
        // The search runs over the growing list, so a device that appears twice in the file is
        // added once.
        const bool known = std::any_of(into.devices.cbegin(), into.devices.cend(),
                                       [&](const RememberedDevice &d) { return d.id == device.id; });
        // Inserting at the running count keeps the file's own order: service [C, D] and file [A,
        // C, B] become [A, B, C, D] with added = 2.
        if (!known) {
            // Before the Secret Service's own, which stay the latest (and the preferred one).
            into.devices.insert(merged.added, device);
            ++merged.added;
        }
    }
    // If encoding throws, data stays unset although added may already be above zero, so callers
    // must test data before using the count.
    try {
        merged.data = into.encode();
    } catch (const std::exception &) {
    }
    return merged;
}

StoreServices realStoreServices() {
    StoreServices services;
    services.merge = mergePairingRecords;
    services.probe = [] { return SecretServiceStore().probe(); };
    services.makeService = [] { return std::make_unique<SecretServiceStore>(); };
    services.makeFile = [](const QString &folder) {
        return std::make_unique<FileSecretStore>(folder);
    };
    services.removeFromFile = [](SecretStore &file, const SecretStore::Query &query) {
        // The cast holds only for stores built by makeFile above; handing in another SecretStore
        // would be undefined behaviour. The path is returned for use in the notice.
        const QString path = static_cast<FileSecretStore &>(file).filePath(query);
        QFile::remove(path);
        return path;
    };
    return services;
}

void rememberStore(const StoreChoice &choice, Defaults &settings) {
    if (!choice.remember)
        return;
    const QString value =
        choice.kind == StoreChoice::Kind::secretService ? secretServiceValue : fileValue;
    // Writes only when the value changes. The folder is not stored: the next automatic start works
    // it out again from the environment.
    if (settings.string(pairingStoreSetting) != value)
        settings.setString(pairingStoreSetting, value);
}

StoreChoice chooseSecretStore(const QString &choice, Defaults &settings,
                              const SecretStore::Query &query, const StoreServices &services) {
    // kind starts as secretService and remember as false, so an explicit choice needs changes only
    // for "file:", and rememberStore does nothing for it.
    StoreChoice chosen;
    if (choice != u"auto"_s) {
        chosen.store = makeSecretStore(choice, &chosen.notice);
        if (choice.startsWith(u"file:"_s)) {
            chosen.kind = StoreChoice::Kind::file;
            chosen.folder = choice.mid(5);
        }
        return chosen;
    }
    chosen.remember = true;
    const std::optional<QString> remembered = settings.string(pairingStoreSetting);
    const QString folder = defaultFileStoreFolder();

    std::int32_t status = services.probe();
    // With no remembered value the comparison is false, so a first start goes on without waiting.
    if (remembered == secretServiceValue && status != SecretStatus::success) {
        // The records were there: wait a little for a service that starts after us, and never
        // make a second identity in a file meanwhile.
        chosen.notice =
            L10n::text(u"配对记录保存在 Secret Service 中，但现在无法连接（%@），正在重试…"_s,
                       {QString::number(status)});
        // With the defaults of 5000 and 500 this makes at most ten more probes, each after a sleep
        // of 500 ms. Time spent inside the probes is not counted, and the calling thread is
        // blocked throughout.
        for (int waited = 0; waited < services.waitMs && status != SecretStatus::success;
             waited += services.waitStepMs) {
            QThread::msleep(ulong(services.waitStepMs));
            status = services.probe();
        }
        // Still no answer: a file that holds records is used without a notice. Otherwise the
        // Secret Service store is returned with the notice left set, and kind stays secretService,
        // so the remembered value does not change.
        if (status != SecretStatus::success) {
            std::unique_ptr<SecretStore> file = services.makeFile(folder);
            std::optional<QByteArray> inFile;
            if (holdsRecords(*file, query, &inFile)) {
                chosen.kind = StoreChoice::Kind::file;
                chosen.folder = folder;
                chosen.store = std::move(file);
                chosen.notice.clear();
                return chosen;
            }
            chosen.store = services.makeService();
            return chosen;
        }
        // The service came up during the wait, so the message about retrying no longer applies.
        chosen.notice.clear();
    }

    std::unique_ptr<SecretStore> file = services.makeFile(folder);
    std::optional<QByteArray> inFile;
    const bool fileHolds = holdsRecords(*file, query, &inFile);
    // Moves both file and chosen away, so it may run once and its result must be returned at once.
    const auto useFile = [&] {
        chosen.kind = StoreChoice::Kind::file;
        chosen.folder = folder;
        chosen.store = std::move(file);
        return std::move(chosen);
    };
    if (status == SecretStatus::success) {
        std::unique_ptr<SecretStore> service = services.makeService();
        std::optional<QByteArray> inService;
        // The raw status is kept instead of calling holdsRecords, because itemNotFound permits the
        // move below while other failures must not.
        const std::int32_t found = service->copyMatching(query, &inService);
        const bool serviceHolds = found == SecretStatus::success && inService && !inService->isEmpty();
        if (found == SecretStatus::itemNotFound && fileHolds) {
            // Once: into the Secret Service, read back, and only then the file goes.
            std::optional<QByteArray> check;
            // Each step runs only if the one before succeeded, and the bytes read back must equal
            // the file's. Removing the file earlier could lose the sole copy of the records.
            if (service->add(query, *inFile,
                             SecretStore::Accessibility::afterFirstUnlockThisDeviceOnly) ==
                    SecretStatus::success &&
                service->copyMatching(query, &check) == SecretStatus::success && check == inFile) {
                const QString path = services.removeFromFile(*file, query);
                chosen.notice = L10n::text(
                    u"配对记录已从文件 %@ 移入 Secret Service，已配对的手机无需重新配对。"_s,
                    {path});
            } else {
                // Left where they are: the file keeps serving until the move succeeds.
                return useFile();
            }
        } else if (serviceHolds && fileHolds) {
            // Both hold records (the file since a start that could not reach the Secret
            // Service, or lost its settings): the Secret Service wins and takes in the file's,
            // which would otherwise never be used again. Said once: the file goes after.
            const MergedRecords merged =
                services.merge ? services.merge(*inService, *inFile) : MergedRecords{};
            std::optional<QByteArray> check;
            // Uses update because the item already exists, then applies the same read-back test
            // before the file is removed. When the merge gave no data, nothing is written.
            if (merged.data && service->update(query, *merged.data) == SecretStatus::success &&
                service->copyMatching(query, &check) == SecretStatus::success &&
                check == merged.data) {
                const QString path = services.removeFromFile(*file, query);
                chosen.notice =
                    merged.sameIdentity
                        ? L10n::text(u"文件 %@ 中的配对记录已并入 Secret Service（新增 %@ 台设备），该文件已删除。"_s,
                                     {path, QString::number(merged.added)})
                        : L10n::text(
                              u"文件 %@ 中的配对记录已并入 Secret Service（新增 %@ 台设备），该文件已删除；这些设备是以另一个接收器身份配对的，需要重新配对。"_s,
                              {path, QString::number(merged.added)});
            } else {
                chosen.notice = L10n::text(
                    u"Secret Service 和文件 %@ 中都有配对记录；合并未成功，现使用 Secret Service 中的记录，下次启动时再试。"_s,
                    {folder});
            }
        } else if (found != SecretStatus::itemNotFound && found != SecretStatus::success &&
                   fileHolds) {
            // The Secret Service cannot say what it holds: the file's records serve for now.
            return useFile();
        }
        chosen.store = std::move(service);
        return chosen;
    }
    // Not reachable: records in the file serve; without any, a remembered Secret Service is
    // waited for above and kept, and only a first start falls back to a new file.
    if (fileHolds)
        return useFile();
    // Reached when the service does not answer, was not the remembered store, and the file holds
    // nothing. Unlike useFile alone, this sets a notice, since new records are about to go to an
    // unexpected place.
    chosen.kind = StoreChoice::Kind::file;
    chosen.folder = folder;
    chosen.store = std::move(file);
    chosen.notice =
        L10n::text(u"无法连接 Secret Service（%@），配对记录改存于仅限本人访问的文件夹 %@。"_s,
                   {QString::number(status), folder});
    return chosen;
}
