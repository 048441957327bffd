/*
 * Supplies the requirement lists and download arguments for the library's tools, and interprets
 * what those tools print: progress, latest line, and error text without credentials.
 * redactedTail() masks the whole log through redactSecrets() before cutting it, and
 * downloadErrorMessage() expects text that has been through such masking. The space functions work
 * as a pair, one estimating the need and the other wording a refusal. LatestOutputLine alone keeps
 * state between calls, an unfinished line, so each command's output needs its own instance.
 */
#include "video/VideoLibraryCommands.h"
#include <QCoreApplication>

#include "platform/BoundedLog.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <vector>

namespace vm {

namespace {

// The lance-mlx engine is installed straight from its git repository at one reviewed commit.
const QString lanceRequirement =
    QStringLiteral("git+https://github.com/lance-mlx/lance-mlx.git@f8ecc5a86d28b94bd8dc688c200c3e22ffafff4a");

// The mask has a fixed length, so it does not reveal how long the hidden text was.
const QString bullets = QStringLiteral("\u2022\u2022\u2022\u2022");

// A status code standing on its own: no letter or digit directly before or after it.
bool containsStatus(const QString &text, const QString &code)
{
    // With these lookarounds an underscore counts as a boundary, which \b would not allow: "HTTP
    // 403:" and "error_403" match, "a4031" does not. The code enters the pattern unescaped, so
    // pass plain digits.
    const QRegularExpression pattern(QStringLiteral("(?<![A-Za-z0-9])") + code +
                                     QStringLiteral("(?![A-Za-z0-9])"));
    return pattern.match(text).hasMatch();
}

} // namespace

QStringList hubClientRequirements()
{
    return {QStringLiteral("huggingface_hub[hf_xet]>=0.34,<1")};
}

QStringList runtimeRequirements(VideoRuntime runtime)
{
    const QString imageio = QStringLiteral("imageio>=2.37,<3");
    const QString imageioFfmpeg = QStringLiteral("imageio-ffmpeg>=0.6,<1");
    switch (runtime) {
    case VideoRuntime::ltxMLX:
        return {};
    case VideoRuntime::lanceMLX:
        return {lanceRequirement, imageio, imageioFfmpeg};
    case VideoRuntime::mlxGen:
        return {QStringLiteral("mlx-gen>=0.18,<0.19"), imageio, imageioFfmpeg};
    case VideoRuntime::diffusersMPS:
        return {QStringLiteral("diffusers>=0.39,<0.40"),
                QStringLiteral("transformers>=4.55,<5"),
                QStringLiteral("accelerate>=1.10,<2"),
                QStringLiteral("sentencepiece>=0.2,<1"),
                imageio,
                imageioFfmpeg,
                QStringLiteral("torch>=2.7,<3")};
    }
    return {};
}

std::optional<QString> runtimeCheckStatement(VideoRuntime runtime)
{
    switch (runtime) {
    case VideoRuntime::lanceMLX:
        return QStringLiteral("import lance_mlx");
    case VideoRuntime::diffusersMPS:
        return QStringLiteral("import diffusers, transformers, torch");
    case VideoRuntime::ltxMLX:
    case VideoRuntime::mlxGen:
        break;
    }
    return std::nullopt;
}

QString modelFolderName(const QString &modelID)
{
    QString name = modelID;
    return name.replace(QLatin1Char('/'), QStringLiteral("--"));
}

QStringList weightDownloadArguments(const VideoModel &model, const QString &modelFolder)
{
    // Naming the revision ties the download to the model's pinned state, so later changes to the
    // repository's main branch do not alter what is fetched.
    QStringList arguments = {QStringLiteral("download"),    model.id,
                             QStringLiteral("--revision"),  model.pinnedRevision(),
                             QStringLiteral("--local-dir"), modelFolder};
    if (model.runtime == VideoRuntime::ltxMLX)
        arguments << QStringLiteral("--exclude") << QStringLiteral("*-1.1.safetensors");
    arguments << QStringLiteral("--max-workers") << QStringLiteral("2");
    return arguments;
}

std::optional<double> parsePercent(const QString &chunk)
{
    static const QRegularExpression percent(QStringLiteral("(\\d{1,3})%"));
    QString digits;
    // Each match overwrites the one before, so a chunk holding several redraws, such as "12%" and
    // then "57%", gives 0.57.
    for (auto matches = percent.globalMatch(chunk); matches.hasNext();)
        digits = matches.next().captured(1);
    if (digits.isEmpty())
        return std::nullopt;
    const int value = digits.toInt();
    // A last value such as 250 gives none, even when an earlier match in the chunk was in range.
    if (value > 100)
        return std::nullopt;
    return value / 100.0;
}

QString redactSecrets(const QString &message, const std::optional<QString> &storedToken)
{
    // The bullet in the character class lets a credential that is already masked match again, so
    // redacting "Bearer ••••" a second time leaves it unchanged.
    static const QRegularExpression bearer(QStringLiteral("(bearer\\s+)([A-Za-z0-9._%+\u2022-]+)"),
                                           QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression hubToken(QStringLiteral("hf_[A-Za-z0-9%_-]+"));
    // Every match of every pattern is found in the original text and their union is masked, so
    // that no pattern's replacement hides the rest of a longer secret from another pattern.
    struct Span {
        qsizetype from;
        qsizetype to;
    };
    std::vector<Span> secrets;
    std::vector<Span> bearerWords;
    // An empty token would be found at every position, hence the check. The search resumes one
    // character further, not after the match, so overlapping occurrences count too: "abab" in
    // "ababab" gives 0 to 4 and 2 to 6, which merge into 0 to 6.
    if (storedToken && !storedToken->isEmpty())
        for (qsizetype at = message.indexOf(*storedToken); at >= 0;
             at = message.indexOf(*storedToken, at + 1))
            secrets.push_back({at, at + storedToken->size()});
    for (auto matches = hubToken.globalMatch(message); matches.hasNext();) {
        const QRegularExpressionMatch match = matches.next();
        secrets.push_back({match.capturedStart(), match.capturedEnd()});
    }
    for (auto matches = bearer.globalMatch(message); matches.hasNext();) {
        const QRegularExpressionMatch match = matches.next();
        bearerWords.push_back({match.capturedStart(1), match.capturedEnd(1)});
        secrets.push_back({match.capturedStart(2), match.capturedEnd(2)});
    }
    // The merge below compares each span with the last merged one only, which works only when
    // spans come in order of their start.
    std::sort(secrets.begin(), secrets.end(), [](Span a, Span b) { return a.from < b.from; });
    std::vector<Span> masked;
    for (const Span span : secrets) {
        // Spans that overlap or merely touch become one and get a single mask. In "Bearer hf_abc"
        // the hub token and the bearer credential both cover 7 to 13, so one span remains.
        if (!masked.empty() && span.from <= masked.back().to)
            masked.back().to = std::max(masked.back().to, span.to);
        else
            masked.push_back(span);
    }
    // The word before a bearer credential reads "Bearer " unless part of it is masked too.
    std::vector<std::pair<Span, QString>> edits;
    for (const Span span : masked)
        edits.push_back({span, bullets});
    // Overlapping edits would spoil each other's offsets, so a partly masked word gets no edit of
    // its own. In "hf_bearer abc" the hub token covers 0 to 9 and the word 3 to 10; the word is
    // dropped and the result is "•••• ••••".
    for (const Span word : bearerWords) {
        const bool overlaps = std::any_of(masked.begin(), masked.end(), [word](Span span) {
            return span.from < word.to && word.from < span.to;
        });
        if (!overlaps)
            edits.push_back({word, QStringLiteral("Bearer ")});
    }
    // Edits run from the back of the text to the front, because a replacement may change the
    // length and would shift the offsets of anything after it.
    std::sort(edits.begin(), edits.end(),
              [](const auto &a, const auto &b) { return a.first.from > b.first.from; });
    QString redacted = message;
    for (const auto &[span, text] : edits)
        redacted.replace(span.from, span.to - span.from, text);
    return redacted;
}

QString redactedTail(const QString &log, const std::optional<QString> &storedToken, qsizetype length)
{
    // Masking comes before the cut, since cutting first could split a token and leave an end that
    // no pattern recognises.
    QString redacted = redactSecrets(log, storedToken);
    constexpr qsizetype shortestMaskedEnd = 4;
    // Ends are tried from longest to shortest, so the mask covers as much of the token as the log
    // starts with. For a 10-character token the sizes run from 9 down to 4; a shorter end stays,
    // and a token of up to 4 characters skips the loop.
    if (storedToken)
        for (qsizetype size = storedToken->size() - 1; size >= shortestMaskedEnd; --size)
            if (redacted.startsWith(storedToken->right(size))) {
                redacted.replace(0, size, bullets);
                break;
            }
    BoundedLog cut(length);
    cut.append(redacted);
    return cut.tail(length);
}

QString downloadErrorMessage(const QString &redactedMessage, const VideoModel &model)
{
    // The 403 test comes first, so a message that mentions both codes gets the licence advice.
    if (containsStatus(redactedMessage, QStringLiteral("403")) ||
        redactedMessage.contains(QStringLiteral("forbidden"), Qt::CaseInsensitive))
        return QCoreApplication::translate("vm::VideoLibraryCommands",
                                           "%1 needs its licence accepted on Hugging Face. Open its "
                                           "model card, accept the terms, then download again.")
            .arg(model.name);
    if (containsStatus(redactedMessage, QStringLiteral("401")) ||
        redactedMessage.contains(QStringLiteral("unauthorized"), Qt::CaseInsensitive))
        return QCoreApplication::translate("vm::VideoLibraryCommands",
                                           "Hugging Face rejected the access token. Add a valid token in "
                                           "Models, then download again.");
    return redactedMessage;
}

double downloadSpaceNeededGB(double downloadGB, double downloadedGB)
{
    // With 80 in total and 10 on disk, 70 remain, the headroom is 7 and the result 78. With 30
    // remaining, a tenth is only 3, so 5 applies and the result is 36. More on disk than the total
    // gives 0 + 5 + 1 = 6.
    const double remaining = downloadGB - downloadedGB;
    const double tenth = remaining / 10;
    const double headroom = remaining >= 0 && tenth >= 5 ? tenth : 5;
    return std::max(remaining, 0.0) + headroom + 1;
}

std::optional<QString> freeSpaceRefusal(double neededGB, double availableGB)
{
    // Equal amounts are accepted. The negated comparison also yields no refusal when either value
    // is NaN, which keeps NaN out of the integer casts below.
    if (!(neededGB > availableGB))
        return std::nullopt;
    // Rounding the need up and the free space down keeps the two figures apart in the sentence:
    // 10.3 against 10.1 reads as 11 and 10, not as 10 and 10.
    const auto needed = static_cast<long long>(std::ceil(neededGB));
    const auto available = static_cast<long long>(std::trunc(availableGB));
    return QCoreApplication::translate("vm::VideoLibraryCommands",
                                       "This download needs about %1 GB free; the selected volume has %2 GB.")
        .arg(needed)
        .arg(available);
}

std::optional<QString> LatestOutputLine::push(const QString &chunk)
{
    // A later line in the same chunk replaces an earlier one: "10%\r20%\r3" returns "20%" and
    // keeps "3" for the next call. The "\n" of a "\r\n" pair ends an empty line, which is ignored.
    std::optional<QString> latest;
    for (const QChar c : chunk) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r')) {
            if (const QString line = m_partial.trimmed(); !line.isEmpty())
                latest = line;
            m_partial.clear();
        } else if (m_partial.size() < maxLength) {
            // Characters past maxLength are dropped until the next line end, so output without
            // line breaks cannot grow the buffer.
            m_partial.append(c);
        }
    }
    return latest;
}

} // namespace vm
