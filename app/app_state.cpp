#include "app/app_state.h"

#include <QUuid>

namespace lumivex {

std::optional<std::string> normalize_uuid(const std::string& text) {
  QString s = QString::fromUtf8(text.data(), qsizetype(text.size()));
  if (s.startsWith(QLatin1String("urn:uuid:"), Qt::CaseInsensitive)) s = s.mid(9);
  // QUuid accepts the hyphenated form with or without braces; 32 plain digits
  // are given hyphens first.
  if (s.size() == 32) {
    s = s.mid(0, 8) + '-' + s.mid(8, 4) + '-' + s.mid(12, 4) + '-' + s.mid(16, 4) + '-' + s.mid(20);
  }
  if (s.size() != 36 && s.size() != 38) return std::nullopt;
  if (s.size() == 38 && (!s.startsWith('{') || !s.endsWith('}'))) return std::nullopt;
  QUuid uuid = QUuid::fromString(s);
  if (uuid.isNull() && s.remove('{').remove('}') != QLatin1String("00000000-0000-0000-0000-000000000000")) {
    return std::nullopt;
  }
  return uuid.toString(QUuid::WithoutBraces).toLower().toStdString();
}

Result<Server> find_server(const AppState& state, const std::string& server_id) {
  std::optional<std::string> id = normalize_uuid(server_id);
  if (!id) return fail("Invalid server id.");
  Settings settings = state.settings();
  for (const Server& server : settings.servers) {
    if (server.id == *id) return server;
  }
  return fail("Server not found. Add one in Settings.");
}

}  // namespace lumivex
