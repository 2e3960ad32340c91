// A second process for the secret-store tests: opens the vault or calls the store once, with the
// environment (session bus, state folder) that the test gives it, and prints what it found.
// Prints identities, counts and statuses only, never a token or the records.
//
//   qc_secret_probe vault [CHOICE]         identity=... devices=N, or status=N
//   qc_secret_probe remember NAME [CHOICE] the same after remembering one more phone
//   qc_secret_probe probe                  status=N of a reachability probe
#include "OpenSslRandom.h"
#include "PairingVault.h"
#include "SecretServiceStore.h"
#include "SecretStoreSelection.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>

using namespace Qt::StringLiterals;

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    QTextStream out(stdout);
    QTextStream err(stderr);
    if (args.isEmpty())
        return 2;
    const QString command = args.at(0);

    if (command == u"probe"_s) {
        SecretServiceStore store;
        QElapsedTimer clock;
        clock.start();
        const std::int32_t status = store.probe();
        out << "status=" << status << "\nelapsed=" << clock.elapsed() << '\n';
        return 0;
    }

    const bool remember = command == u"remember"_s;
    const QString choice = args.value(remember ? 2 : 1, u"secret-service"_s);
    try {
        QString notice;
        const auto store = makeSecretStore(choice, &notice);
        if (!notice.isEmpty())
            err << notice << '\n';
        OpenSslRandom random;
        QElapsedTimer clock;
        clock.start();
        PairingVault vault(PairingVault::Role::receiver, *store, random);
        if (remember) {
            PairingRecords records = vault.records();
            records.remember({QUuid::createUuid(), args.value(1), vault.makeToken()});
            vault.save(records);
        }
        out << "identity=" << vault.records().identity.toString(QUuid::WithoutBraces).toUpper()
            << "\ndevices=" << vault.records().devices.size() << '\n';
    } catch (const PairingVault::VaultError &error) {
        out << "status=" << error.status() << '\n';
    } catch (const UserFacingError &error) {
        out << "error=" << error.localizedDescription() << '\n';
    }
    return 0;
}
