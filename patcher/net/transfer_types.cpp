/*
 * Decides, from the values passed in alone, how a body fits a part already received, whether a
 * cut-off part is kept, and how long a refusal asks to wait.
 */
#include "patcher/net/transfer_types.h"

#include <curl/curl.h>

#include <algorithm>

TransferTypes::ResumeAnswer TransferTypes::answer(const Resume& resume, const Response& response) {
    const qint64 expectedStart = resume.requested() ? resume.from : 0;
    // With `from` at 1000 and a validator, a 206 from 1000 is appended, one from 0 is refused, and
    // a 200 restarts.
    if (response.status == 206 && response.rangeStart != expectedStart)
        return {ResumeAnswer::Refuse, QStringLiteral("the server sent a range from byte %1, not from byte %2")
                                          .arg(response.rangeStart)
                                          .arg(expectedStart)};
    if (resume.requested() && response.status != 206) return {ResumeAnswer::Restart, {}};
    return {};
}

bool TransferTypes::keepsPart(const Result& result, bool accepted, const QByteArray& validator) {
    return !result.ok && !result.interrupted && accepted && !validator.isEmpty();
}

long long TransferTypes::retryAfterMs(const QByteArray& value, long long nowSeconds) {
    constexpr long long DAY = 24 * 3600;
    const QByteArray v = value.trimmed();
    if (v.isEmpty()) return -1;
    // More than six digits count as a day unparsed, so no number can overflow: "120" gives 120000,
    // "9999999" gives 86400000.
    if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return (v.size() > 6 ? DAY : std::min(DAY, v.toLongLong())) * 1000;
    // libcurl reads the three date forms HTTP allows (IMF-fixdate, RFC 850, asctime).
    const time_t at = curl_getdate(v.constData(), nullptr);
    if (at == -1) return -1;
    return std::clamp<long long>(static_cast<long long>(at) - nowSeconds, 0, DAY) * 1000;
}
