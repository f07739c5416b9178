#pragma once

#include <QHashFunctions>
#include <QLatin1StringView>
#include <QAnyStringView>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

namespace kestrel {

// How dangerous a permission request looks, from its kind and patterns alone.
class PermissionRisk {
public:
    enum Grade : quint8 { low, medium, high };

    constexpr PermissionRisk(Grade grade) : m_grade(grade) {}

    constexpr Grade grade() const { return m_grade; }
    QLatin1StringView name() const;
    // Exactly "low", "medium" or "high"; anything else is no grade.
    static std::optional<PermissionRisk> fromName(QAnyStringView name);

    static PermissionRisk classify(const std::optional<QString> &permission, const QStringList &patterns);

    // Substrings that make a shell command high risk. The trailing spaces are meant:
    // "rm " must not flag "rmdir", while "terraform apply" is flagged on purpose.
    static constexpr std::array<QLatin1StringView, 20> riskyCommands{
        QLatin1StringView("rm "),   QLatin1StringView("rm -"),        QLatin1StringView("sudo"),
        QLatin1StringView("chmod"), QLatin1StringView("chown"),       QLatin1StringView("dd "),
        QLatin1StringView("mkfs"),  QLatin1StringView("curl"),        QLatin1StringView("wget"),
        QLatin1StringView("ssh "),  QLatin1StringView("scp "),        QLatin1StringView("npm publish"),
        QLatin1StringView("git push"), QLatin1StringView("git reset --hard"), QLatin1StringView("kill "),
        QLatin1StringView("launchctl"), QLatin1StringView("defaults write"), QLatin1StringView("> /"),
        QLatin1StringView("shutdown"), QLatin1StringView("reboot"),
    };
    // Command beginnings that are read-only enough to count as low risk.
    static constexpr std::array<QLatin1StringView, 7> harmlessPrefixes{
        QLatin1StringView("git status"), QLatin1StringView("git diff"), QLatin1StringView("git log"),
        QLatin1StringView("ls"),         QLatin1StringView("cat "),     QLatin1StringView("echo "),
        QLatin1StringView("pwd"),
    };

    friend constexpr bool operator==(PermissionRisk a, PermissionRisk b) { return a.m_grade == b.m_grade; }
    friend size_t qHash(PermissionRisk risk, size_t seed = 0) noexcept { return ::qHash(int(risk.m_grade), seed); }

private:
    Grade m_grade;
};

} // namespace kestrel
