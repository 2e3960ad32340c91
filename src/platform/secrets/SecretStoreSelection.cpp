#include "SecretStoreSelection.h"

#include "FileSecretStore.h"
#include "L10n.h"
#include "SecretServiceStore.h"

#include <QDir>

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
