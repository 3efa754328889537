/*
 * Keeps an element's attributes as text under UTF-8 names and offers typed access on top. Typed
 * setters format a value before storing it in the AttributeSet; typed getters parse the stored
 * text on each call and return the caller's fallback when the name is missing. Text that does not
 * parse is logged, with a per-name memory that keeps repeated reads from flooding the log.
 */
#include "core/CoreElement.h"

#include "core/Convert.h"
#include "zylog/Streamer.h"

#include <wx/intl.h>

#include <algorithm>
#include <cmath>

namespace CoreUnit {

bool AttributeSet::has(const std::string& name) const
{
    return std::any_of(mEntries.begin(), mEntries.end(), [&](const Entry& e) { return e.first == name; });
}

bool AttributeSet::get(const std::string& name, String& value) const
{
    for (const auto& entry : mEntries)
        if (entry.first == name)
        {
            value = entry.second;
            return true;
        }
    return false;
}

// A known name gets its new value in place and keeps its position, while a new name goes to the
// end. Lookups and remove() stop at the first match, so they rely on names staying unique.
void AttributeSet::set(const std::string& name, const String& value)
{
    for (auto& entry : mEntries)
        if (entry.first == name)
        {
            entry.second = value;
            return;
        }
    mEntries.emplace_back(name, value);
}

bool AttributeSet::remove(const std::string& name)
{
    const auto it = std::find_if(mEntries.begin(), mEntries.end(), [&](const Entry& e) { return e.first == name; });
    if (it == mEntries.end())
        return false;
    mEntries.erase(it);
    return true;
}

String CoreElement::getTranslatedName() const
{
    const wxString shown = mLabel.empty() ? mName.wx() : mLabel.wx();
    // With neither label nor name there is nothing to translate, so no catalogue lookup is made.
    if (shown.empty())
        return String();
    return String(wxGetTranslation(shown));
}

String CoreElement::getAttribute(const String& name, const String& fallback) const
{
    String value;
    return mAttributes.get(name.utf8(), value) ? value : fallback;
}

bool CoreElement::getBoolAttribute(const String& name, bool fallback) const
{
    String text;
    // Covers a missing attribute; after a failed parse the result relies on ParseBool leaving this
    // untouched.
    bool value = fallback;
    if (mAttributes.get(name.utf8(), text) && !Convert::ParseBool(text, value))
        reportAttributeFallback(name, text, "true or false", Convert::BoolToString(fallback));
    return value;
}

int CoreElement::getIntAttribute(const String& name, int fallback) const
{
    String text;
    int value = fallback;
    if (mAttributes.get(name.utf8(), text) && !Convert::ParseInteger(text, value))
        reportAttributeFallback(name, text, "a whole number", Convert::IntegerToString(fallback));
    return value;
}

double CoreElement::getDoubleAttribute(const String& name, double fallback) const
{
    String text;
    double value = fallback;
    if (mAttributes.get(name.utf8(), text) && !Convert::ParseDouble(text, value))
        reportAttributeFallback(name, text, "a decimal number", Convert::DoubleToString(fallback, 9));
    return value;
}

// Warns once per attribute name and offending text. Reading "abc" twice logs once; a change to
// "abd" logs again, and so does a return to "abc", since only the latest text is remembered.
void CoreElement::reportAttributeFallback(const String& name, const String& text, const char* expected,
                                          const String& used) const
{
    const std::string key = name.utf8();
    const auto reported = std::find_if(mReportedTexts.begin(), mReportedTexts.end(),
                                       [&](const AttributeSet::Entry& e) { return e.first == key; });
    if (reported != mReportedTexts.end())
    {
        if (reported->second == text)
            return;
        reported->second = text;
    }
    else
        mReportedTexts.emplace_back(key, text);
    ZyLog::Streamer(3, __LINE__, __FILE__, "readAttributes")
        << getRecordPath() << ": attribute \"" << name << "\" = \"" << text << "\" is not " << expected << "; using "
        << used;
}

void CoreElement::setAttribute(const String& name, const String& value)
{
    mAttributes.set(name.utf8(), value);
}

// Omitting removes the stored entry, so a later read yields the reader's own fallback, which has
// to equal defaultValue for the value to survive.
void CoreElement::setBoolAttribute(const String& name, bool value, bool defaultValue, bool omitDefault)
{
    if (omitDefault && value == defaultValue)
        mAttributes.remove(name.utf8());
    else
        mAttributes.set(name.utf8(), Convert::BoolToString(value));
}

void CoreElement::setIntAttribute(const String& name, int value, int defaultValue, int omitDefault)
{
    if (omitDefault != 0 && value == defaultValue)
        mAttributes.remove(name.utf8());
    else
        mAttributes.set(name.utf8(), Convert::IntegerToString(value));
}

// The bounds apply only when minimum is below maximum; equal bounds such as 0 and 0 switch
// clamping off. With 0 and 10, a value of 12 is stored as 10.
void CoreElement::setDoubleAttribute(const String& name, double value, int decimals, double minimum, double maximum)
{
    // A clamp bounds the infinities, but nothing makes a number of NaN: such a
    // value would be saved as text that no getter reads back.
    if (minimum < maximum && !std::isnan(value))
        value = std::clamp(value, minimum, maximum);
    // Infinity still gets here when no clamping took place or the bound itself is infinite.
    if (!std::isfinite(value))
    {
        ZyLog::Streamer(3, __LINE__, __FILE__, "setDoubleAttribute")
            << "Attribute \"" << name << "\" of " << mName << " not set to " << value << "; it keeps its value";
        return;
    }
    mAttributes.set(name.utf8(), Convert::DoubleToString(value, decimals));
}

bool CoreElement::removeAttribute(const String& name)
{
    return mAttributes.remove(name.utf8());
}

} // namespace CoreUnit
