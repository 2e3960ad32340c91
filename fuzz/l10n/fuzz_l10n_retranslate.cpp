// L10n::retranslate on arbitrary text in either interface language, and on texts of ours
// whose arguments are arbitrary: it returns, and what it returns is a text again.
#include "Defaults.h"
#include "L10n.h"

#include <QString>
#include <QStringList>

#include <cstdlib>

namespace {

class FixedDefaults final : public Defaults {
public:
    std::optional<QString> string(const QString &) const override { return language; }
    void setString(const QString &, const QString &) override {}
    QString language;
};

// Formats with arguments, nested the way the link and the model nest them.
const char16_t *const formats[] = {
    u"直连断开，等待自动重连（%@）",
    u"通信数据无效或钥匙串不可用：%@",
    u"已连接 %@ · 点对点 Wi-Fi 已启用",
    u"无法启动直连：%@",
    u"直连监听失败：%@",
    u"已向 %@ 发出回车键",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FixedDefaults defaults;
    L10n::setDefaults(&defaults);
    if (size < 1)
        return 0;
    const uint8_t control = data[0];
    const QString input =
        QString::fromUtf8(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    defaults.language = (control & 1) ? QStringLiteral("en") : QStringLiteral("zh-Hans");

    // As it came: shown text of unknown origin.
    const QString once = L10n::retranslate(input);
    if (once.isNull() && !input.isNull())
        std::abort();

    // A text of ours around it, maybe twice, retranslated into the other language and back.
    QString built = input;
    const int depth = (control >> 1) & 3;
    for (int i = 0; i < depth; ++i) {
        const char16_t *format = formats[((control >> 3) + i) % std::size(formats)];
        built = L10n::text(QString::fromUtf16(format), {built});
    }
    defaults.language = (control & 1) ? QStringLiteral("zh-Hans") : QStringLiteral("en");
    const QString other = L10n::retranslate(built);
    defaults.language = (control & 1) ? QStringLiteral("en") : QStringLiteral("zh-Hans");
    (void)L10n::retranslate(other);
    L10n::setDefaults(nullptr);
    return 0;
}
