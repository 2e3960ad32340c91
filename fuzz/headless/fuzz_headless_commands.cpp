// The headless receiver's commands, one per line, on a receiver whose ports are fakes: every
// line is run or answered with an error, never a crash.
#include "FakeDefaults.h"
#include "FakeReceiver.h"
#include "HeadlessShell.h"
#include "L10n.h"
#include "LanguageSettings.h"
#include "PeerLink.h"

#include <QCoreApplication>

#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int argc = 1;
    static char name[] = "fuzz_headless_commands";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static std::FILE *out = std::fopen("/dev/null", "w");

    FakeDefaults defaults;
    L10n::setDefaults(&defaults);
    {
        FakeReceiver receiver(true);
        LanguageSettings language(defaults);
        HeadlessShell shell(*receiver.model, language, HeadlessShell::Options{}, out);
        receiver.model->link().start();
        const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
        for (const QByteArray &line : input.split('\n'))
            shell.execute(QString::fromUtf8(line));
        QCoreApplication::processEvents();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    L10n::setDefaults(nullptr);
    return 0;
}
