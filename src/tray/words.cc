/*
 * Holds the tray's visible texts as static tables keyed by language and key, and picks one entry
 * for a language, key and platform. The common table has English and French entries; the Linux and
 * macOS tables carry only the entries whose wording names that platform's printing system or
 * settings. Lookup searches the platform table first, then the common one, so an override shadows
 * the common entry with the same language and key. Placeholders such as {count}, {printer} and
 * {problem} stay in the text untouched, because nothing here substitutes them.
 */
#include "tray/words.h"

namespace tray {

// Each entry is a language, a key and three texts: Line, then Title and Body. Line-only keys (menu
// labels, problem names, status lines) leave Title and Body empty. Notifying keys fill all three,
// and for printer_warning, printer_stopped and printer_missing the Line and Title are the same
// text. Find returns the first entry that matches both language and key, so a second entry with
// the same pair would never be read. Keys ending in ".one" hold the singular wording. Because
// Lookup matches keys exactly, that wording comes back only when the suffixed key itself is asked
// for.
const WordEntry kText[] = {
    // English.
    {"en", "ready", {"Ready to print", "", ""}},
    {"en", "printing", {"Printing: {count} in the queue", "", ""}},
    {"en",
     "setup_needed",
     {"{count} documents to set up on this computer", "Choose a printer",
      "{count} documents assigned to this computer have no printer yet, so they don't print. "
      "Open Velpadro to choose one."}},
    {"en",
     "setup_needed.one",
     {"1 document to set up on this computer", "Choose a printer",
      "A document assigned to this computer has no printer yet, so it doesn't print. Open "
      "Velpadro to choose one."}},
    {"en",
     "printer_warning",
     {"{printer}: {problem}", "{printer}: {problem}", "It still prints. Check the printer soon."}},
    {"en",
     "printer_stopped",
     {"{printer}: {problem}", "{printer}: {problem}",
      "Documents for this printer wait in the queue. Fix the printer and printing resumes on its "
      "own."}},
    {"en",
     "printer_missing",
     {"Printer not found: {printer}", "Printer not found: {printer}",
      "It was removed or renamed in Windows, so documents set to print on it wait. Open Velpadro "
      "to choose a printer."}},
    {"en",
     "spooler",
     {"Windows' printing service isn't answering", "Windows can't print right now",
      "Windows' printing service (Print Spooler) isn't answering, so documents wait. Restart "
      "this computer."}},
    {"en",
     "sumatra_missing",
     {"Velpadro can't print: a part is missing", "Velpadro can't print",
      "A part Velpadro needs to print (SumatraPDF) is missing on this computer, so orders wait. "
      "Install Velpadro again on this computer."}},
    {"en",
     "offline",
     {"Not connected to Velpadro Cloud", "Velpadro isn't connected",
      "This computer can't reach Velpadro Cloud. Orders wait and print once it's back. Open "
      "Velpadro to see what blocks the connection."}},
    {"en",
     "update_required",
     {"Update Velpadro to keep printing", "Update Velpadro",
      "This version of Velpadro is too old to print, so orders wait. Open Velpadro to download "
      "the new version."}},
    {"en",
     "unauthorized",
     {"This computer is no longer connected to your store", "This computer no longer prints",
      "It was removed in your Shopify admin, or Velpadro was uninstalled. Open Velpadro to pair "
      "it again."}},
    {"en",
     "service_down",
     {"The Velpadro service isn't running", "Velpadro isn't running",
      "The Velpadro service on this computer stopped, so orders wait. Restart this computer. If "
      "it happens again, open Velpadro to see why."}},
    {"en", "recovered.title", {"Velpadro is ready", "", ""}},
    {"en", "recovered.body", {"Printing works again on this computer.", "", ""}},
    {"en", "menu.open", {"Open Velpadro", "", ""}},
    {"en", "menu.queue", {"Print queue", "", ""}},
    {"en", "menu.queueCount", {"Print queue ({count})", "", ""}},
    {"en", "menu.notifications", {"Show notifications", "", ""}},
    {"en", "menu.help", {"Help guide", "", ""}},
    {"en", "menu.quit", {"Close this icon (printing continues)", "", ""}},
    {"en", "problem.offline", {"offline", "", ""}},
    {"en", "problem.not_available", {"not available", "", ""}},
    {"en", "problem.paper_jam", {"paper jam", "", ""}},
    {"en", "problem.paper_out", {"out of paper", "", ""}},
    {"en", "problem.door_open", {"door open", "", ""}},
    {"en", "problem.no_toner", {"out of ink or toner", "", ""}},
    {"en", "problem.paper_problem", {"paper problem", "", ""}},
    {"en", "problem.output_bin_full", {"output tray full", "", ""}},
    {"en", "problem.user_intervention", {"needs attention", "", ""}},
    {"en", "problem.paused", {"paused in Windows", "", ""}},
    {"en", "problem.error", {"error", "", ""}},
    {"en", "problem.toner_low", {"ink or toner low", "", ""}},
    {"en", "problem.other", {"problem reported", "", ""}},

    // French: a space before the colon, as French typography has it.
    {"fr", "ready", {"Prêt à imprimer", "", ""}},
    {"fr", "printing", {"Impression : {count} dans la file", "", ""}},
    {"fr",
     "setup_needed",
     {"{count} documents à configurer sur cet ordinateur", "Choisissez une imprimante",
      "{count} documents attribués à cet ordinateur n'ont pas encore d'imprimante : ils ne "
      "s'impriment donc pas. Ouvrez Velpadro pour en choisir une."}},
    {"fr",
     "setup_needed.one",
     {"1 document à configurer sur cet ordinateur", "Choisissez une imprimante",
      "Un document attribué à cet ordinateur n'a pas encore d'imprimante : il ne s'imprime donc "
      "pas. Ouvrez Velpadro pour en choisir une."}},
    {"fr",
     "printer_warning",
     {"{printer} : {problem}", "{printer} : {problem}",
      "Elle imprime encore. Vérifiez l'imprimante bientôt."}},
    {"fr",
     "printer_stopped",
     {"{printer} : {problem}", "{printer} : {problem}",
      "Les documents pour cette imprimante attendent dans la file. Réglez le problème de "
      "l'imprimante : l'impression reprend d'elle-même."}},
    {"fr",
     "printer_missing",
     {"Imprimante introuvable : {printer}", "Imprimante introuvable : {printer}",
      "Elle a été supprimée ou renommée dans Windows : les documents prévus sur elle attendent. "
      "Ouvrez Velpadro pour choisir une imprimante."}},
    {"fr",
     "spooler",
     {"Le service d'impression de Windows ne répond pas",
      "Windows ne peut pas imprimer pour le moment",
      "Le service d'impression de Windows (spouleur d'impression) ne répond pas : les documents "
      "attendent. Redémarrez cet ordinateur."}},
    {"fr",
     "sumatra_missing",
     {"Velpadro ne peut pas imprimer : un élément manque", "Velpadro ne peut pas imprimer",
      "Un élément dont Velpadro a besoin pour imprimer (SumatraPDF) est absent de cet "
      "ordinateur : les commandes attendent. Réinstallez Velpadro sur cet ordinateur."}},
    {"fr",
     "offline",
     {"Non connecté à Velpadro Cloud", "Velpadro n'est pas connecté",
      "Cet ordinateur ne joint pas Velpadro Cloud. Les commandes attendent et s'impriment dès son "
      "retour. Ouvrez Velpadro pour voir ce qui bloque la connexion."}},
    {"fr",
     "update_required",
     {"Mettez Velpadro à jour pour continuer à imprimer", "Mettez Velpadro à jour",
      "Cette version d'Velpadro est trop ancienne pour imprimer : les commandes attendent. "
      "Ouvrez Velpadro pour télécharger la nouvelle version."}},
    {"fr",
     "unauthorized",
     {"Cet ordinateur n'est plus connecté à votre boutique", "Cet ordinateur n'imprime plus",
      "Il a été retiré dans votre interface administrateur Shopify, ou Velpadro a été "
      "désinstallé. Ouvrez Velpadro pour l'associer de nouveau."}},
    {"fr",
     "service_down",
     {"Le service Velpadro ne fonctionne pas", "Velpadro ne fonctionne pas",
      "Le service Velpadro de cet ordinateur s'est arrêté : les commandes attendent. Redémarrez "
      "cet ordinateur. Si cela se reproduit, ouvrez Velpadro pour en voir la raison."}},
    {"fr", "recovered.title", {"Velpadro est prêt", "", ""}},
    {"fr", "recovered.body", {"L'impression fonctionne de nouveau sur cet ordinateur.", "", ""}},
    {"fr", "menu.open", {"Ouvrir Velpadro", "", ""}},
    {"fr", "menu.queue", {"File d'impression", "", ""}},
    {"fr", "menu.queueCount", {"File d'impression ({count})", "", ""}},
    {"fr", "menu.notifications", {"Afficher les notifications", "", ""}},
    {"fr", "menu.help", {"Guide d'aide", "", ""}},
    {"fr", "menu.quit", {"Fermer cette icône (l'impression continue)", "", ""}},
    {"fr", "problem.offline", {"hors ligne", "", ""}},
    {"fr", "problem.not_available", {"non disponible", "", ""}},
    {"fr", "problem.paper_jam", {"bourrage papier", "", ""}},
    {"fr", "problem.paper_out", {"plus de papier", "", ""}},
    {"fr", "problem.door_open", {"capot ouvert", "", ""}},
    {"fr", "problem.no_toner", {"plus d'encre ou de toner", "", ""}},
    {"fr", "problem.paper_problem", {"problème de papier", "", ""}},
    {"fr", "problem.output_bin_full", {"bac de sortie plein", "", ""}},
    {"fr", "problem.user_intervention", {"intervention requise", "", ""}},
    {"fr", "problem.paused", {"en pause dans Windows", "", ""}},
    {"fr", "problem.error", {"erreur", "", ""}},
    {"fr", "problem.toner_low", {"encre ou toner bas", "", ""}},
    {"fr", "problem.other", {"problème signalé", "", ""}},
};
// The header declares kText with no bound, so other files cannot take its size. std::size counts
// the entries here, where the full array is visible, and the count is exported for the search
// loop.
const size_t kTextSize = std::size(kText);

// Overrides used when the platform is "linux": the spooler, missing-printer, missing-print-part
// and paused texts. Each key is given in both languages, so a French lookup never falls through to
// the common table's Windows wording for these keys.
const WordEntry kLinuxText[] = {
    {"en",
     "printer_missing",
     {"Printer not found: {printer}", "Printer not found: {printer}",
      "It was removed or renamed in the printer settings, so documents set to print on it wait. "
      "Open Velpadro to choose a printer."}},
    {"en",
     "spooler",
     {"The printing system (CUPS) isn't answering", "This computer can't print right now",
      "The printing system (CUPS) isn't answering, so documents wait. Restart this computer."}},
    {"en",
     "sumatra_missing",
     {"Velpadro can't print: a part is missing", "Velpadro can't print",
      "A part Velpadro needs to print (the lp command of CUPS) is missing on this computer, so "
      "orders wait. Install Velpadro again on this computer."}},
    {"en", "problem.paused", {"paused in the printer settings", "", ""}},
    {"fr",
     "printer_missing",
     {"Imprimante introuvable : {printer}", "Imprimante introuvable : {printer}",
      "Elle a été supprimée ou renommée dans les réglages des imprimantes : les documents prévus "
      "sur elle attendent. Ouvrez Velpadro pour choisir une imprimante."}},
    {"fr",
     "spooler",
     {"Le système d'impression (CUPS) ne répond pas",
      "Cet ordinateur ne peut pas imprimer pour le moment",
      "Le système d'impression (CUPS) ne répond pas : les documents attendent. Redémarrez cet "
      "ordinateur."}},
    {"fr",
     "sumatra_missing",
     {"Velpadro ne peut pas imprimer : un élément manque", "Velpadro ne peut pas imprimer",
      "Un élément dont Velpadro a besoin pour imprimer (la commande lp de CUPS) est absent de "
      "cet ordinateur : les commandes attendent. Réinstallez Velpadro sur cet ordinateur."}},
    {"fr", "problem.paused", {"en pause dans les réglages des imprimantes", "", ""}},
};
// Exported for the same reason as kTextSize: the count travels beside the unbounded extern array.
const size_t kLinuxTextSize = std::size(kLinuxText);

// Overrides for "darwin". Unlike the Linux table it has no sumatra_missing entry, so on macOS that
// key falls through to the common text.
const WordEntry kMacText[] = {
    {"en",
     "printer_missing",
     {"Printer not found: {printer}", "Printer not found: {printer}",
      "It was removed or renamed in System Settings, so documents set to print on it wait. Open "
      "Velpadro to choose a printer."}},
    {"en",
     "spooler",
     {"macOS' printing system isn't answering", "This Mac can't print right now",
      "macOS' printing system (CUPS) isn't answering, so documents wait. Restart this Mac."}},
    {"en", "problem.paused", {"paused in System Settings", "", ""}},
    {"fr",
     "printer_missing",
     {"Imprimante introuvable : {printer}", "Imprimante introuvable : {printer}",
      "Elle a été supprimée ou renommée dans Réglages Système : les documents prévus sur elle "
      "attendent. Ouvrez Velpadro pour choisir une imprimante."}},
    {"fr",
     "spooler",
     {"Le système d'impression de macOS ne répond pas",
      "Ce Mac ne peut pas imprimer pour le moment",
      "Le système d'impression de macOS (CUPS) ne répond pas : les documents attendent. "
      "Redémarrez ce Mac."}},
    {"fr", "problem.paused", {"en pause dans Réglages Système", "", ""}},
};
// The element count of kMacText, exported for the same reason.
const size_t kMacTextSize = std::size(kMacText);

namespace {

// Scans the n entries in order and compares language and key as exact, case-sensitive strings. It
// returns a pointer into the static table, or nullptr when nothing matches; nullptr is also the
// result when n is zero.
const Words* Find(const WordEntry* table, size_t n, std::string_view lang, std::string_view key) {
  for (size_t i = 0; i < n; ++i) {
    if (table[i].Lang == lang && table[i].Key == key) return &table[i].W;
  }
  // A nullptr here is how Lookup learns to try the next table.
  return nullptr;
}

}  // namespace

Words Lookup(std::string_view lang, std::string_view key, std::string_view platform) {
  // Only the exact strings "en" and "fr" are kept. Anything else, including "EN", "fr-CA" or an
  // empty string, falls back to English, so a region-tagged or upper-case code never reaches
  // French.
  if (lang != "en" && lang != "fr") lang = "en";
  const Words* w = nullptr;
  // At most one platform table is searched, since the platform must equal "linux" or "darwin"
  // exactly. Any other value, such as "windows" or an empty string, goes straight to the common
  // table. For example, Lookup("de", "spooler", "linux") reads as "en" and finds the CUPS wording
  // in kLinuxText.
  if (platform == "linux") w = Find(kLinuxText, kLinuxTextSize, lang, key);
  if (platform == "darwin") w = Find(kMacText, kMacTextSize, lang, key);
  // Reached when no platform table was searched or the searched one lacked the pair. For example,
  // Lookup("fr", "ready", "darwin") misses in kMacText and returns the French "ready" entry from
  // here.
  if (!w) w = Find(kText, kTextSize, lang, key);
  // Only the views are copied. They point at string literals with static storage, so they stay
  // valid for the whole program. An unknown key yields Words{} with all three views empty.
  return w ? *w : Words{};
}

}  // namespace tray
