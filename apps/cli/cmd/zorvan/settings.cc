// Rental settings: names, notes, tags, automatic stops and the account's
// stop defaults.
#include <cstdio>
#include <optional>
#include <string>

#include "api/client.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "commands.h"
#include "common.h"
#include "watch/money.h"

namespace zorvan::cmd {

namespace {

using base::Fail;
using base::Result;
using Object = api::Object;

// The text is written by length and never used as a format, so a '%' in a name or tag prints as it
// is.
void writeOut(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// The words after the first, joined with single blanks.
std::string joinRest(const Words& words) {
  // Word 0 is the instance, so joining starts at 1: {"a1", "my", "run"} gives "my run". With fewer
  // than two words the result is empty.
  std::string out;
  for (size_t i = 1; i < words.size(); i++) {
    if (i > 1) out += ' ';
    out += words[i];
  }
  return out;
}

// An optional value as itself or JSON null.
template <class T>
Object nullable(const std::optional<T>& v) {
  // Both arms are made Objects so that the conditional has one type. The commands below send the
  // null to clear a setting.
  return v ? Object(*v) : Object(nullptr);
}

// The rental's present stop time, if it has one.
Result<std::optional<ZonedInstant>> currentStop(const Context& ctx, const api::Client& c, std::string_view id) {
  std::vector<api::Instance> list = TRY(c.Instances(ctx));
  for (const auto& inst : list) {
    // Ids are compared whole, so the caller passes a resolved id, not the word the user typed. A
    // stop time that cannot be read is returned as an error, not treated as no stop.
    if (inst.ID != id || !inst.StopAt) continue;
    return std::optional<ZonedInstant>(TRY(parseRFC3339(*inst.StopAt)));
  }
  // Reached when the rental has no stop and also when the id is not in the list; the caller sees
  // the same empty value for both.
  return std::optional<ZonedInstant>();
}

// The words without "--save-disk", and whether it was among them.
std::pair<Words, bool> splitSaveDisk(const Words& words) {
  // The flag may stand anywhere and may be repeated. Callers count the words only after this
  // split, so it never takes the place of an argument.
  Words rest;
  bool saveDisk = false;
  for (const auto& w : words) {
    if (w == "--save-disk") {
      saveDisk = true;
    } else {
      rest.push_back(w);
    }
  }
  return {rest, saveDisk};
}

// Sends one stop member (null clears it), with "auto_stop_snapshot": true
// when the disk is to be saved first.
Status setStops(const Context& ctx, const api::Client& c, std::string_view id, const char* member, Object value,
                bool saveDisk) {
  Object change = Object::object();
  change[member] = std::move(value);
  // Without the flag the member is left out, not sent as false, so the request says nothing about
  // snapshots.
  if (saveDisk) change["auto_stop_snapshot"] = true;
  TRY(c.SetStops(ctx, id, change));
  return {};
}

// Called after setStops has succeeded, so the line is not printed for a request that failed.
void saidSaveDisk(bool saveDisk) {
  if (saveDisk) writeOut("Before any automatic stop, Zorvan saves its /workspace as a snapshot.\n");
}

struct DefaultsText {
  std::string idle, cap, saveDisk;
};

DefaultsText describeDefaults(const api::StopDefaults& d) {
  DefaultsText t;
  // Presence is tested, not the value: a stored 0 would show as "0m", and "never" means that no
  // value is set.
  t.idle = d.IdleStopMinutes ? std::to_string(*d.IdleStopMinutes) + "m" : "never";
  t.cap = "none";
  if (d.SpendCap) {
    // "none" was set beforehand and stays both when there is no cap and when its amount cannot be
    // read.
    if (auto micros = watch::Micros(*d.SpendCap)) t.cap = watch::Dollars(*micros);
  }
  t.saveDisk = d.AutoStopSnapshot ? "yes" : "no";
  return t;
}

}  // namespace

Status cmdRename(const Context& ctx, const Words& words) {
  if (words.size() < 2) return Fail("usage: zorvan rename <instance> <name | off>");
  // The name is checked before the client is made, so a bad one fails without a request. An empty
  // result means the name is to be cleared, which is sent as null.
  std::string name = TRY(parseName(joinRest(words)));
  api::Client c = TRY(client());
  std::string id = TRY(resolve(ctx, c, words[0]));
  TRY(c.SetStops(ctx, id, Object{{"name", name.empty() ? Object(nullptr) : Object(name)}}));
  if (name.empty()) {
    writeOut(shortID(id) + " has no name now.\n");
  } else {
    writeOut(shortID(id) + " is called " + name + " now. Use it anywhere an id goes.\n");
  }
  return {};
}

Status cmdNote(const Context& ctx, const Words& words) {
  if (words.size() < 2) return Fail("usage: zorvan note <instance> <text | off>");
  std::string text(base::TrimSpace(joinRest(words)));
  // The limit is on characters, not bytes: 2000 letters of two bytes each still fit. It applies
  // after trimming, and exactly 2000 pass.
  if (base::RuneCount(text) > 2000) return Fail("a note is at most 2000 characters");
  api::Client c = TRY(client());
  std::string id = TRY(resolve(ctx, c, words[0]));
  // A text of blanks alone was trimmed to nothing and so clears the note. The match is exact and
  // covers the whole text: "off" clears, while "Off" or "off today" is stored.
  bool clear = text.empty() || text == "off" || text == "none";
  TRY(c.SetStops(ctx, id, Object{{"note", clear ? Object(nullptr) : Object(text)}}));
  writeOut(shortID(id) + (clear ? " has no note now.\n" : " has a note now.\n"));
  return {};
}

Status cmdTag(const Context& ctx, const Words& words) {
  if (words.size() < 2) {
    return Fail("usage: zorvan tag <instance> <tags | off>, e.g. zorvan tag llama-finetune llama-ft,sweep");
  }
  std::vector<std::string> tags = TRY(parseTags(joinRest(words)));
  api::Client c = TRY(client());
  std::string id = TRY(resolve(ctx, c, words[0]));
  // The whole set replaces the old one; clearing sends the empty list.
  TRY(c.SetStops(ctx, id, Object{{"tags", Object(tags)}}));
  if (tags.empty()) {
    writeOut(shortID(id) + " has no tags now.\n");
  } else {
    std::string joined;
    // The comma goes in front of each tag once `joined` holds something, so {"a", "b"} becomes
    // "a,b" with none left at the end.
    for (const auto& t : tags) joined += (joined.empty() ? "" : ",") + t;
    writeOut(shortID(id) + " is tagged " + joined + " now.\n");
  }
  return {};
}

Status cmdStopAt(const Context& ctx, const Words& words) {
  auto [rest, saveDisk] = splitSaveDisk(words);
  if (rest.size() != 2) return Fail("usage: zorvan stop-at <instance> <2h | 90m | 18:00 | +1h | RFC3339 | off> [--save-disk]");
  api::Client c = TRY(client());
  std::string id = TRY(resolve(ctx, c, rest[0]));
  // The clock is read once, so the test for a stop still ahead and the remaining time printed
  // below use the same instant.
  const ZonedInstant now = nowLocal();
  ZonedInstant base = now;
  std::string_view value = rest[1];
  if (value.starts_with('+')) {
    // "+" counts from the stop the rental has, when that lies ahead.
    std::optional<ZonedInstant> current = TRY(currentStop(ctx, c, id));
    // With now at 10:00 and a stop at 12:00, "+1h" counts from 12:00 and gives 13:00. With no
    // stop, or one at 09:00, it counts from now and gives 11:00.
    if (current && current->at > now.at) base = *current;
    value.remove_prefix(1);
  }
  // An empty result means the stop is to be removed: null is sent and the second message is
  // printed.
  std::optional<Instant> stop = TRY(parseStopAt(value, base));
  TRY(setStops(ctx, c, id, "stop_at", stop ? Object(formatUTC(*stop)) : Object(nullptr), saveDisk));
  if (stop) {
    // The span runs from now, not from `base`: in the case of "+1h" on a 12:00 stop it is three
    // hours, not one.
    writeOut(shortID(id) + " stops at " + localClock(*stop) + " (in " + watch::Span(*stop - now.at) +
             "). Billing ends then.\n");
  } else {
    writeOut(shortID(id) + " has no scheduled stop now.\n");
  }
  saidSaveDisk(saveDisk);
  return {};
}

Status cmdIdleStop(const Context& ctx, const Words& words) {
  auto [rest, saveDisk] = splitSaveDisk(words);
  if (rest.size() != 2) return Fail("usage: zorvan idle-stop <instance> <minutes | off> [--save-disk]");
  std::optional<std::int64_t> minutes = TRY(parseIdleMinutes(rest[1]));
  api::Client c = TRY(client());
  std::string id = TRY(resolve(ctx, c, rest[0]));
  // nullable turns an empty `minutes` into null, so setting and clearing share this one call.
  TRY(setStops(ctx, c, id, "idle_stop_minutes", nullable(minutes), saveDisk));
  if (minutes) {
    writeOut(shortID(id) + " stops once every card has been at or under 5% for " + std::to_string(*minutes) +
             " minutes.\n");
  } else {
    writeOut(shortID(id) + " will not stop for being idle.\n");
  }
  saidSaveDisk(saveDisk);
  return {};
}

Status cmdCap(const Context& ctx, const Words& words) {
  auto [rest, saveDisk] = splitSaveDisk(words);
  if (rest.size() != 2) return Fail("usage: zorvan cap <instance> <dollars | off> [--save-disk]");
  std::optional<std::string> amount = TRY(parseCap(rest[1]));
  api::Client c = TRY(client());
  std::string id = TRY(resolve(ctx, c, rest[0]));
  // The amount is sent as the string parseCap returned; only the message below converts it to a
  // number.
  TRY(setStops(ctx, c, id, "spend_cap", nullable(amount), saveDisk));
  if (amount) {
    // parseCap has read the amount already, so it is one.
    writeOut(shortID(id) + " stops when it has cost " + watch::Dollars(watch::Micros(*amount).value_or(0)) + ".\n");
  } else {
    writeOut(shortID(id) + " has no spend cap now.\n");
  }
  saidSaveDisk(saveDisk);
  return {};
}

Status cmdDefaults(const Context& ctx, const Words& words) {
  Object change = Object::object();
  // Words are taken as flag and value pairs. Every error returns before the client is made, so a
  // bad later flag means none of the earlier ones is sent. A repeated flag keeps its last value.
  for (size_t i = 0; i < words.size(); i += 2) {
    const std::string& flag = words[i];
    // This keeps words[i + 1] in range: for {"--cap", "50", "--idle"} it fails at i = 2.
    if (i + 1 >= words.size()) return Fail(flag + " needs a value");
    const std::string& value = words[i + 1];
    if (flag == "--cap") {
      // An empty value is stored as null, which differs from not giving the flag: then the member
      // is absent from the request.
      change["spend_cap"] = nullable(TRY(parseCap(value)));
    } else if (flag == "--idle") {
      change["idle_stop_minutes"] = nullable(TRY(parseIdleMinutes(value)));
    } else if (flag == "--save-disk") {
      if (value != "on" && value != "off") return Fail("--save-disk takes on or off");
      // Here "off" is sent as an explicit false, unlike in the per-rental commands, which leave
      // the member out.
      change["auto_stop_snapshot"] = value == "on";
    } else {
      return Fail("unknown flag " + base::Quote(flag) + " for defaults");
    }
  }
  api::Client c = TRY(client());
  // With no flags this only reads the defaults. After a change, the text is built from the
  // server's reply, not from the words typed.
  api::StopDefaults d = change.empty() ? TRY(c.StopDefaults(ctx)) : TRY(c.SetStopDefaults(ctx, change));
  DefaultsText t = describeDefaults(d);
  writeOut("New rentals, unless their launch says otherwise:\n  idle stop  " + t.idle + "\n  spend cap  " + t.cap +
           "\n  save disk  " + t.saveDisk + "\n");
  return {};
}

}  // namespace zorvan::cmd
