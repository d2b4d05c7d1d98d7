// The languages of the interface. Italian is the program's own language:
// every text is written in Italian in the code and shown as it stands. An
// English translation (vestrano_en.qm, built from translations/vestrano_en.ts
// with Qt Linguist's lrelease) is chosen by the locale.
#pragma once

#include <QLocale>
#include <QString>

#include <span>

namespace app {

/// The context of every translated text of the interface.
inline constexpr const char *kTranslationContext = "Vestrano";

/// An Italian text of the interface in the language chosen.
QString ui(const char *italian);

/// The Italian text of the entries in `italian` that `shown` shows in the
/// language chosen; `shown` itself when it shows none of them (a text typed
/// into an editable box).
QString italianOf(const QString &shown, std::span<const char *const> italian);

/// The entries of "Rif. Periodo" (Combo1) and "Priorità Programma"
/// (Combo3), in Italian and in their order.
inline constexpr const char *kDateChoices[] = {"Ricevuto", "Creato", "Modificato"};
inline constexpr const char *kPriorities[] = {"Bassa", "Normale", "Alta", "Realtime"};

/// Installs the translation of the interface and Qt's own texts for
/// `locale`: English when the locale's languages ask for it, else Italian
/// (no translation of the interface, Qt's own texts in Italian). The
/// English translation is looked for in `directory` (the one built into
/// the program when empty). Returns the language chosen ("en" or "it").
QString installTranslation(const QLocale &locale, const QString &directory = QString());

}  // namespace app
