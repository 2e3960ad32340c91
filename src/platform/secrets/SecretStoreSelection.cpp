#include "SecretStoreSelection.h"

#include "FileSecretStore.h"
#include "L10n.h"
#include "SecretServiceStore.h"

#include "Defaults.h"

#include <QDir>
#include <QFile>
#include <QThread>

using namespace Qt::StringLiterals;

QString KeystoreChoiceError::localizedDescription() const {
    return L10n::text(u"无效的 --keystore 选项“%@”：请使用 auto、secret-service 或 file:路径。"_s,
                      {m_choice});
}

QString defaultFileStoreFolder() {
    // XDG: a relative XDG_STATE_HOME is invalid and ignored.
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + u"/.local/state"_s;
    return base + u"/quillcast"_s;
}

std::unique_ptr<SecretStore> makeSecretStore(const QString &choice, QString *notice) {
    if (notice)
        notice->clear();
    if (choice == u"secret-service"_s)
        return std::make_unique<SecretServiceStore>();
    if (choice.startsWith(u"file:"_s)) {
        const QString folder = choice.mid(5);
        if (folder.isEmpty())
            throw KeystoreChoiceError(choice);
        return std::make_unique<FileSecretStore>(folder);
    }
    if (choice != u"auto"_s)
        throw KeystoreChoiceError(choice);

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

StoreServices realStoreServices() {
    StoreServices services;
    services.probe = [] { return SecretServiceStore().probe(); };
    services.makeService = [] { return std::make_unique<SecretServiceStore>(); };
    services.makeFile = [](const QString &folder) {
        return std::make_unique<FileSecretStore>(folder);
    };
    services.removeFromFile = [](SecretStore &file, const SecretStore::Query &query) {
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
    if (settings.string(pairingStoreSetting) != value)
        settings.setString(pairingStoreSetting, value);
}

StoreChoice chooseSecretStore(const QString &choice, Defaults &settings,
                              const SecretStore::Query &query, const StoreServices &services) {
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
    if (remembered == secretServiceValue) {
        // The records are there: wait a little for a service that starts after us, and never
        // fall back to a file that would hold a second identity.
        if (status != SecretStatus::success) {
            chosen.notice = L10n::text(
                u"配对记录保存在 Secret Service 中，但现在无法连接（%@），正在重试…"_s,
                {QString::number(status)});
            for (int waited = 0; waited < services.waitMs && status != SecretStatus::success;
                 waited += services.waitStepMs) {
                QThread::msleep(ulong(services.waitStepMs));
                status = services.probe();
            }
        }
        if (status == SecretStatus::success)
            chosen.notice.clear();
        chosen.store = services.makeService();
        return chosen;
    }

    std::unique_ptr<SecretStore> file = services.makeFile(folder);
    if (status == SecretStatus::success) {
        std::unique_ptr<SecretStore> service = services.makeService();
        std::optional<QByteArray> inService;
        std::optional<QByteArray> inFile;
        const std::int32_t found = service->copyMatching(query, &inService);
        if (found == SecretStatus::itemNotFound && holdsRecords(*file, query, &inFile)) {
            // Once: into the Secret Service, read back, and only then the file goes.
            std::optional<QByteArray> check;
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
                chosen.kind = StoreChoice::Kind::file;
                chosen.folder = folder;
                chosen.store = std::move(file);
                return chosen;
            }
        } else if (found != SecretStatus::itemNotFound && found != SecretStatus::success &&
                   remembered == fileValue) {
            // The Secret Service cannot say what it holds: stay with the file for now.
            chosen.kind = StoreChoice::Kind::file;
            chosen.folder = folder;
            chosen.store = std::move(file);
            return chosen;
        } else if (found == SecretStatus::success && remembered == fileValue &&
                   holdsRecords(*file, query, &inFile)) {
            // Both hold records (the file since an earlier fallback): the remembered one keeps
            // serving, and nothing is overwritten.
            chosen.kind = StoreChoice::Kind::file;
            chosen.folder = folder;
            chosen.store = std::move(file);
            return chosen;
        }
        chosen.store = std::move(service);
        return chosen;
    }
    chosen.kind = StoreChoice::Kind::file;
    chosen.folder = folder;
    chosen.store = std::move(file);
    chosen.notice =
        L10n::text(u"无法连接 Secret Service（%@），配对记录改存于仅限本人访问的文件夹 %@。"_s,
                   {QString::number(status), folder});
    return chosen;
}
