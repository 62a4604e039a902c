// Log lines of the GM helpers. Each unit writes its failures under an ident
// of its own, at LOG_WARNING, whatever the module's debug switch says. The
// ident is set again before every line because other parts of the process
// may have changed it; the log is left open for them.
#pragma once

namespace vorlix::gm {

inline constexpr char evp_ident[] = "vorlix-authenticate/evp";
inline constexpr char sm2_ident[] = "vorlix-authenticate/sm2";

// One line of fixed text.
void warn(const char *ident, const char *text) noexcept;
// One formatted line.
void warnf(const char *ident, const char *format, ...) noexcept __attribute__((format(printf, 2, 3)));

}  // namespace vorlix::gm
