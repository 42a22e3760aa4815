/*
 * Adapts QSettings to the typed getters and setters of the window's store. Setters write the value
 * as given, and each getter decides by its own rule whether what it finds counts or reads as
 * absent.
 */
#pragma once

#include "ui/PlainText.h"
#include "window/SavedViews.h"

#include <QSettings>

namespace kestrin::ui {

// The desktop's settings file as the window's settings: values of another type than asked for
// read as absent, so a hand-edited file cannot crash the window.
class QtSettings final : public window::SettingsStore
{
public:
    std::optional<std::string> text(const std::string& key) const override
    {
        const QVariant value = m_settings.value(qt(key));
        // The strict type check refuses conversions: an unquoted comma in an INI value yields a
        // string list, which is absent here.
        if (!value.isValid() || value.typeId() != QMetaType::QString) return std::nullopt;
        return value.toString().toStdString();
    }
    std::optional<long long> integer(const std::string& key) const override
    {
        const QVariant value = m_settings.value(qt(key));
        bool ok = false;
        // Numeric text converts, since INI values come back as strings: "42" gives 42, "4x" gives
        // nothing.
        const long long number = value.toLongLong(&ok);
        if (!value.isValid() || !ok) return std::nullopt;
        return number;
    }
    std::optional<bool> flag(const std::string& key) const override
    {
        const QVariant value = m_settings.value(qt(key));
        if (!value.isValid()) return std::nullopt;
        // A stored bool and its text form both become "true" or "false" here, while "1" reads as
        // absent.
        const QString text = value.toString();
        if (text == "true") return true;
        if (text == "false") return false;
        return std::nullopt;
    }
    void setText(const std::string& key, const std::string& value) override
    {
        m_settings.setValue(qt(key), qt(value));
    }
    void setInteger(const std::string& key, long long value) override
    {
        m_settings.setValue(qt(key), value);
    }
    void setFlag(const std::string& key, bool value) override
    {
        m_settings.setValue(qt(key), value);
    }

private:
    mutable QSettings m_settings;
};

} // namespace kestrin::ui
