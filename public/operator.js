// Operator console. The bearer token lives only in the variable below: it is
// never written to storage or cookies, so reloading or leaving the page signs
// out. Everything the API returns, mail above all, is untrusted and enters
// the page through textContent and form values only, never as markup.
"use strict";

(function () {
  var token = null;
  var viewGen = 0;
  var PAGE = 50;
  var MIB = 1048576;
  var MAIL_HOST = "mx.yav.example";

  var $ = function (sel) { return document.querySelector(sel); };
  var signinBox = $("[data-signin]");
  var signinForm = $("[data-signin-form]");
  var signinError = $("[data-signin-error]");
  var appBox = $("[data-app]");
  var viewport = $("[data-viewport]");
  var banner = $("[data-banner]");
  var session = $("[data-session]");

  // Filters of the two logs survive switching views within one sign-in.
  var logState = {
    audit: { search: "", since: "", role: "agent", offset: 0 },
    email: { search: "", since: "", outcome: "", offset: 0 },
  };

  // ---- DOM helpers -------------------------------------------------------

  // h("tag.class", {prop: value}, children...): strings become text nodes.
  function h(tagAndClasses, props) {
    var parts = tagAndClasses.split(".");
    var node = document.createElement(parts[0]);
    if (parts.length > 1) node.className = parts.slice(1).join(" ");
    if (props) {
      Object.keys(props).forEach(function (key) {
        var v = props[key];
        if (v === undefined || v === null || v === false) return;
        if (key === "text") node.textContent = String(v);
        else if (key === "on") Object.keys(v).forEach(function (ev) { node.addEventListener(ev, v[ev]); });
        else if (key === "data") Object.keys(v).forEach(function (d) { node.dataset[d] = v[d]; });
        else if (key.indexOf("aria-") === 0 || key === "role" || key === "for") node.setAttribute(key, v);
        else node[key] = v;
      });
    }
    for (var i = 2; i < arguments.length; i++) append(node, arguments[i]);
    return node;
  }
  function append(node, child) {
    if (child === undefined || child === null || child === false) return;
    if (Array.isArray(child)) child.forEach(function (c) { append(node, c); });
    else node.appendChild(typeof child === "object" ? child : document.createTextNode(String(child)));
  }
  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }

  function fmtBytes(n) {
    if (typeof n !== "number" || !isFinite(n)) return "–";
    var units = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];
    var i = 0;
    while (Math.abs(n) >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return (i === 0 ? String(n) : n.toFixed(n < 10 ? 2 : 1).replace(/\.?0+$/, "")) + " " + units[i];
  }
  function fmtNum(n) { return typeof n === "number" ? n.toLocaleString("en-US") : "–"; }
  // Local time as 2025-02-01 14:03:09: short, sortable and unambiguous.
  function fmtTime(s) {
    if (!s) return "–";
    var d = new Date(s);
    if (isNaN(d.getTime())) return String(s);
    var p = function (n) { return (n < 10 ? "0" : "") + n; };
    return d.getFullYear() + "-" + p(d.getMonth() + 1) + "-" + p(d.getDate()) + " " +
      p(d.getHours()) + ":" + p(d.getMinutes()) + ":" + p(d.getSeconds());
  }
  function shortId(id) {
    return id ? h("code.id", { text: String(id).slice(0, 8), title: String(id) }) : "–";
  }
  function seg(v) { return encodeURIComponent(String(v)); }

  // ---- Calls to the service ----------------------------------------------

  function SignedOut(message) { this.message = message; }

  function api(method, path, opts) {
    opts = opts || {};
    // A click that lands after signing out must not send "Bearer null".
    if (token === null) return Promise.reject(new SignedOut(""));
    var url = "/api/v1" + path;
    if (opts.query) {
      var q = new URLSearchParams();
      Object.keys(opts.query).sort().forEach(function (k) {
        if (opts.query[k] !== undefined && opts.query[k] !== null) q.append(k, String(opts.query[k]));
      });
      url += "?" + q.toString();
    }
    var headers = { Authorization: "Bearer " + token, Accept: "application/json" };
    var init = { method: method, headers: headers, credentials: "omit", cache: "no-store", redirect: "error", referrerPolicy: "no-referrer" };
    if (opts.body !== undefined) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(opts.body);
    }
    var sent = token;
    return fetch(url, init).then(function (res) {
      if (res.ok) {
        if (opts.blob) return res.blob();
        if (res.status === 204) return null;
        return res.text().then(function (t) { return t ? JSON.parse(t) : null; });
      }
      return res.text().then(function (t) {
        var message = "";
        try { message = JSON.parse(t).error.message; } catch (e) { /* not an envelope */ }
        if (typeof message !== "string" || !message) message = res.statusText || "request failed";
        message = "HTTP " + res.status + ": " + message;
        if ((res.status === 401 || res.status === 403) && sent === token) {
          signOut(message);
          throw new SignedOut(message);
        }
        throw new Error(message);
      });
    }, function (err) {
      throw new Error("The service could not be reached (" + (err && err.message ? err.message : "network error") + ").");
    });
  }

  function showError(err) {
    if (err instanceof SignedOut) return;
    banner.textContent = err && err.message ? err.message : String(err);
    banner.className = "banner banner-error";
    banner.hidden = false;
  }
  function notify(text) {
    banner.textContent = text;
    banner.className = "banner banner-ok";
    banner.hidden = false;
  }
  function hideBanner() { banner.hidden = true; banner.textContent = ""; }

  // ---- Session ---------------------------------------------------------------

  signinForm.addEventListener("submit", function (event) {
    event.preventDefault();
    var input = signinForm.elements.token;
    var candidate = input.value.trim();
    input.value = "";
    signinError.textContent = "";
    if (!candidate) { signinError.textContent = "Enter a token."; input.focus(); return; }
    var button = signinForm.querySelector("button[type=submit]");
    button.disabled = true;
    token = candidate;
    api("GET", "/me").then(function (me) {
      if (!me || me.role !== "operator") {
        token = null;
        signinError.textContent = "This token has the role “" + (me && me.role ? me.role : "unknown") + "”. The console needs an operator token.";
        input.focus();
        return;
      }
      signinBox.hidden = true;
      appBox.hidden = false;
      session.hidden = false;
      show("overview");
    }).catch(function (err) {
      // A refused token lands here as well, already signed out.
      token = null;
      signinError.textContent = err.message;
      input.focus();
    }).then(function () { button.disabled = false; });
  });

  function signOut(message) {
    token = null;
    viewGen++;
    clear(viewport);
    hideBanner();
    var dialog = $("[data-dialog]");
    if (dialog.open) dialog.close("cancel");
    appBox.hidden = true;
    session.hidden = true;
    signinBox.hidden = false;
    signinError.textContent = message ? "Signed out: " + message : "";
    logState.audit = { search: "", since: "", role: "agent", offset: 0 };
    logState.email = { search: "", since: "", outcome: "", offset: 0 };
    signinForm.elements.token.focus();
  }
  $("[data-signout]").addEventListener("click", function () { signOut(""); });

  // ---- Views -----------------------------------------------------------------

  var views = {};
  document.querySelectorAll("[data-view]").forEach(function (b) {
    b.addEventListener("click", function () { show(b.dataset.view); });
  });

  // Renders a view. Each rendering gets a generation number, so an answer
  // that arrives after the user moved on is dropped instead of drawn.
  function show(name, arg) {
    var gen = ++viewGen;
    hideBanner();
    document.querySelectorAll("[data-view]").forEach(function (b) {
      if (b.dataset.view === name) b.setAttribute("aria-current", "page");
      else b.removeAttribute("aria-current");
    });
    clear(viewport);
    viewport.appendChild(h("p.loading", { text: "Loading…" }));
    var current = function () { return gen === viewGen && token !== null; };
    return Promise.resolve().then(function () { return views[name](current, arg); })
      .then(function (nodes) {
        if (!current()) return;
        clear(viewport);
        append(viewport, nodes);
      })
      .catch(function (err) {
        if (!current()) return;
        clear(viewport);
        showError(err);
      });
  }
  function refresh(name, arg) { return show(name, arg); }

  function header(title, sub, actions) {
    return h("div.view-head", null,
      h("div", null, h("h1", { text: title }), sub ? h("p.muted", { text: sub }) : null),
      actions ? h("div.head-actions", null, actions) : null);
  }
  function btn(label, onClick, cls) {
    return h("button.btn" + (cls ? "." + cls : ""), { type: "button", text: label, on: { click: onClick } });
  }
  function action(promiseFn, after) {
    return function () {
      hideBanner();
      Promise.resolve().then(promiseFn).then(after).catch(showError);
    };
  }
  function table(columns, rows, empty, cls) {
    if (!rows.length) return h("p.empty", { text: empty });
    return h("div.table-wrap", null, h("table.grid" + (cls ? "." + cls : ""), null,
      h("thead", null, h("tr", null, columns.map(function (c) { return h("th", { scope: "col", text: c }); }))),
      h("tbody", null, rows)));
  }
  function cell(content, cls) { return h("td" + (cls ? "." + cls : ""), null, content); }
  function pill(text, kind) { return h("span.pill.pill-" + kind, { text: text }); }

  function pager(page, go) {
    var from = page.total ? page.offset + 1 : 0;
    var to = page.offset + page.data.length;
    return h("div.pager", null,
      h("span.muted", { text: from + "–" + to + " of " + fmtNum(page.total) }),
      h("button.btn", { type: "button", text: "Previous", disabled: page.offset <= 0, on: { click: function () { go(Math.max(0, page.offset - PAGE)); } } }),
      h("button.btn", { type: "button", text: "Next", disabled: !page.has_more, on: { click: function () { go(page.offset + PAGE); } } }));
  }

  // ---- Dialog --------------------------------------------------------------

  // Opens the shared dialog; resolves with true when confirmed. fields are
  // inputs placed in the body whose values the caller reads afterwards.
  function dialog(title, body, okLabel, danger) {
    var box = $("[data-dialog]");
    var ok = $("[data-dialog-ok]");
    $("[data-dialog-title]").textContent = title;
    var bodyBox = $("[data-dialog-body]");
    clear(bodyBox);
    append(bodyBox, body);
    ok.textContent = okLabel;
    ok.className = "btn " + (danger ? "btn-danger" : "btn-primary");
    box.returnValue = "";
    return new Promise(function (resolve) {
      box.addEventListener("close", function onClose() {
        box.removeEventListener("close", onClose);
        resolve(box.returnValue === "ok");
      });
      box.showModal();
    });
  }
  function field(label, input) {
    return h("label.field", null, h("span", { text: label }), input);
  }

  // ---- Overview ------------------------------------------------------------

  views.overview = function () {
    return api("GET", "/operator/overview").then(function (o) {
      o = o || {};
      var stat = function (label, value, sub) {
        return h("div.stat", null, h("span.stat-label", { text: label }), h("span.stat-value", { text: value }), sub ? h("span.stat-sub", { text: sub }) : null);
      };
      var share = o.max_storage_bytes ? Math.min(1, (o.used_bytes || 0) / o.max_storage_bytes) : 0;
      var meter = h("div.meter", { role: "meter", "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": String(Math.round(share * 100)), "aria-label": "Storage used" }, h("span"));
      meter.firstChild.style.width = (share * 100).toFixed(1) + "%";
      var dayAgo = new Date(Date.now() - 86400000).toISOString();
      return [
        header("Overview", o.version ? "Service version " + o.version : null),
        h("div.stats", null,
          stat("Domains", fmtNum(o.domains)),
          stat("Mailboxes", fmtNum(o.mailboxes)),
          stat("Messages", fmtNum(o.messages), fmtNum(o.unread) + " unread"),
          stat("Stored", fmtBytes(o.used_bytes))),
        h("div.panels", null,
          h("section.panel", null, h("h2", { text: "SMTP, last 24 hours" }),
            h("div.outcomes", null,
              h("div.outcome.outcome-accepted", null, h("span", { text: "Accepted" }), h("strong", { text: fmtNum(o.smtp_accepted_24h) })),
              h("div.outcome.outcome-rejected", null, h("span", { text: "Rejected" }), h("strong", { text: fmtNum(o.smtp_rejected_24h) })),
              h("div.outcome.outcome-deferred", null, h("span", { text: "Deferred" }), h("strong", { text: fmtNum(o.smtp_deferred_24h) })))),
          h("section.panel", null, h("h2", { text: "Limits" }),
            h("p.limit", null, h("span", { text: "Storage" }), h("strong", { text: fmtBytes(o.used_bytes) + " of " + fmtBytes(o.max_storage_bytes) })),
            meter,
            h("p.limit", null, h("span", { text: "History" }),
              h("strong", { text: fmtNum(o.log_max_entries) + " entries, " + fmtNum(o.log_retention_days) + " days per log" })))),
        h("section.panel", null, h("h2", { text: "Shortcuts" }),
          h("div.shortcuts", null,
            btn("Add a domain", function () { show("domains").then(focusFirstField); }),
            btn("Create a mailbox", function () { show("mailboxes").then(focusFirstField); }),
            btn("Rejected mail, last 24 hours", function () {
              logState.email = { search: "", since: dayAgo, outcome: "rejected", offset: 0 };
              show("email");
            }),
            btn("Agent activity", function () {
              logState.audit = { search: "", since: "", role: "agent", offset: 0 };
              show("audit");
            }))),
      ];
    });
  };

  function focusFirstField() {
    var input = viewport.querySelector("form input[type=text]");
    if (input) input.focus();
  }

  // ---- Domains -------------------------------------------------------------

  views.domains = function () {
    return api("GET", "/domains").then(function (res) {
      var domains = (res && res.data) || [];
      var name = h("input", { type: "text", name: "name", placeholder: "mail.example.com", required: true, autocomplete: "off", spellcheck: false });
      var form = h("form.inline-form", { on: { submit: function (e) {
        e.preventDefault();
        var value = name.value.trim();
        if (!value) return name.focus();
        action(function () { return api("POST", "/domains", { body: { name: value } }); },
          function (d) { return refresh("domains").then(function () { notify("Domain " + d.name + " added. Point its MX record at " + MAIL_HOST + "."); }); })();
      } } }, field("New domain", name), h("button.btn.btn-primary", { type: "submit", text: "Add domain" }));
      var rows = domains.map(function (d) {
        return h("tr", null,
          cell(h("strong", { text: d.name })),
          cell(d.enabled ? pill("Enabled", "ok") : pill("Disabled", "muted")),
          cell(h("code.id", { text: d.id })),
          cell(fmtTime(d.created_at), "nowrap"),
          cell([btn("Edit", function () { editDomain(d); }, "btn-small"), btn("Delete", function () { deleteDomain(d); }, "btn-small.btn-danger-quiet")], "actions"));
      });
      return [header("Domains", "Mail is accepted for enabled domains whose MX record points at " + MAIL_HOST + "."),
        h("section.panel", null, form),
        table(["Name", "State", "ID", "Created", ""], rows, "No domains yet. Add one above.")];
    });
  };

  function editDomain(d) {
    var name = h("input", { type: "text", value: d.name, required: true, spellcheck: false });
    var enabled = h("input", { type: "checkbox", checked: !!d.enabled });
    dialog("Edit " + d.name, [
      field("Name", name),
      h("label.check", null, enabled, h("span", { text: "Accept mail for this domain" })),
      h("p.small.muted", { text: "A new name changes the address of every mailbox on the domain. DNS records are not touched." }),
    ], "Save").then(function (ok) {
      if (!ok) return;
      var body = {};
      if (name.value.trim() && name.value.trim() !== d.name) body.name = name.value.trim();
      if (enabled.checked !== !!d.enabled) body.enabled = enabled.checked;
      if (!Object.keys(body).length) return;
      action(function () { return api("PATCH", "/domains/" + seg(d.id), { body: body }); },
        function () { return refresh("domains").then(function () { notify("Domain saved."); }); })();
    });
  }

  function deleteDomain(d) {
    action(function () { return api("GET", "/mailboxes", { query: { domain: d.id } }); }, function (res) {
      var count = ((res && res.data) || []).length;
      var body = [
        h("p", null, "Delete the domain ", h("strong", { text: d.name }), "?"),
        h("p.uuid", null, h("span.muted", { text: "UUID " }), h("code", { text: d.id })),
      ];
      if (count) body.push(h("p.warning", { text: "It still has " + count + (count === 1 ? " mailbox" : " mailboxes") + ". They and all their messages will be deleted with it." }));
      return dialog("Delete domain", body, count ? "Delete domain and mailboxes" : "Delete domain", true).then(function (ok) {
        if (!ok) return;
        return api("DELETE", "/domains/" + seg(d.id), { query: { cascade: count ? "true" : "false" } })
          .then(function () { return refresh("domains"); })
          .then(function () { notify("Domain " + d.name + " deleted."); });
      });
    })();
  }

  // ---- Mailboxes -----------------------------------------------------------

  views.mailboxes = function () {
    return Promise.all([api("GET", "/domains"), api("GET", "/mailboxes", { query: { domain: "" } })]).then(function (r) {
      var domains = (r[0] && r[0].data) || [];
      var boxes = (r[1] && r[1].data) || [];
      var byId = {};
      domains.forEach(function (d) { byId[d.id] = d; });
      var domain = h("select", { name: "domain", required: true }, domains.map(function (d) {
        return h("option", { value: d.id, text: d.name + (d.enabled ? "" : " (disabled)") });
      }));
      var local = h("input", { type: "text", placeholder: "signup-1", required: true, maxLength: 64, autocomplete: "off", spellcheck: false });
      var desc = h("input", { type: "text", placeholder: "Optional", maxLength: 200, autocomplete: "off" });
      var quota = h("input", { type: "number", min: "1", step: "any", value: "512", required: true });
      var form = h("form.inline-form", { on: { submit: function (e) {
        e.preventDefault();
        var bytes = Math.round(Number(quota.value) * MIB);
        if (!domain.value) return showError(new Error("Add a domain first."));
        if (!local.value.trim()) return local.focus();
        if (!(bytes >= 1)) return showError(new Error("The quota must be a positive number of MiB."));
        action(function () {
          return api("POST", "/mailboxes", { body: { domain: domain.value, local_part: local.value.trim(), name: desc.value, quota_bytes: bytes } });
        }, function (b) { return refresh("mailboxes").then(function () { notify("Mailbox " + b.address + " created."); }); })();
      } } }, field("Domain", domain), field("Local part", local), field("Description", desc), field("Quota (MiB)", quota),
        h("button.btn.btn-primary", { type: "submit", text: "Create mailbox", disabled: !domains.length }));
      var rows = boxes.map(function (b) {
        var share = b.quota_bytes ? Math.min(1, b.used_bytes / b.quota_bytes) : 0;
        var bar = h("div.meter.meter-small", null, h("span"));
        bar.firstChild.style.width = (share * 100).toFixed(1) + "%";
        return h("tr", null,
          cell([h("button.link", { type: "button", text: b.address, on: { click: function () { show("messages", { box: b, offset: 0 }); } } }),
            b.name ? h("div.small.muted", { text: b.name }) : null], "nowrap"),
          cell([h("div.small", { text: fmtBytes(b.used_bytes) + " of " + fmtBytes(b.quota_bytes) }), bar], "nowrap"),
          cell(fmtNum(b.message_count), "num"),
          cell(b.enabled ? pill("Enabled", "ok") : pill("Disabled", "muted")),
          // The namespace a mailbox belongs to, if any: it goes when that ends.
          cell(shortId(b.namespace_id)),
          cell(h("code.id", { text: b.id })),
          cell([btn("Messages", function () { show("messages", { box: b, offset: 0 }); }, "btn-small"),
            btn("Edit", function () { editMailbox(b); }, "btn-small"),
            btn("Delete", function () { deleteMailbox(b); }, "btn-small.btn-danger-quiet")], "actions"));
      });
      return [header("Mailboxes", fmtNum(boxes.length) + " mailboxes on " + fmtNum(domains.length) + " domains"),
        h("section.panel", null, domains.length ? form : h("p.empty", { text: "Add a domain before creating mailboxes." })),
        table(["Address", "Usage", "Messages", "State", "Namespace", "ID", ""], rows, "No mailboxes yet.")];
    });
  };

  function editMailbox(b) {
    var local = h("input", { type: "text", value: b.local_part, maxLength: 64, spellcheck: false });
    var desc = h("input", { type: "text", value: b.name, maxLength: 200 });
    var mib = b.quota_bytes / MIB;
    var quota = h("input", { type: "number", min: "1", step: "any", value: String(Math.round(mib * 1000) / 1000) });
    var enabled = h("input", { type: "checkbox", checked: !!b.enabled });
    dialog("Edit " + b.address, [field("Local part", local), field("Description", desc), field("Quota (MiB)", quota),
      h("label.check", null, enabled, h("span", { text: "Accept incoming mail" })),
      h("p.small.muted", { text: "Messages stay with the mailbox when its local part changes. A quota below current usage is refused." })], "Save")
      .then(function (ok) {
        if (!ok) return;
        var body = {};
        if (local.value.trim() && local.value.trim() !== b.local_part) body.local_part = local.value.trim();
        if (desc.value !== b.name) body.name = desc.value;
        var bytes = Math.round(Number(quota.value) * MIB);
        if (quota.value !== String(Math.round(mib * 1000) / 1000)) {
          if (!(bytes >= 1)) return showError(new Error("The quota must be a positive number of MiB."));
          body.quota_bytes = bytes;
        }
        if (enabled.checked !== !!b.enabled) body.enabled = enabled.checked;
        if (!Object.keys(body).length) return;
        action(function () { return api("PATCH", "/mailboxes/" + seg(b.id), { body: body }); },
          function () { return refresh("mailboxes").then(function () { notify("Mailbox saved."); }); })();
      });
  }

  function deleteMailbox(b) {
    dialog("Delete mailbox", [
      h("p", null, "Delete ", h("strong", { text: b.address }), " and all " + fmtNum(b.message_count) + " of its messages?"),
      h("p.uuid", null, h("span.muted", { text: "UUID " }), h("code", { text: b.id }))], "Delete mailbox", true).then(function (ok) {
      if (!ok) return;
      action(function () { return api("DELETE", "/mailboxes/" + seg(b.id)); },
        function () { return show("mailboxes").then(function () { notify("Mailbox " + b.address + " deleted."); }); })();
    });
  }

  // ---- Messages of one mailbox ---------------------------------------------

  // A mailbox's fault plan in one line per step, e.g. "end: reply 451 4.7.1
  // try later (1 of 2 left)"; nothing when it has none (or the service
  // keeps none).
  function faultPlan(b) {
    return api("GET", "/mailboxes/" + seg(b.id) + "/faults").then(function (plan) {
      var steps = (plan && plan.steps) || [];
      var left = steps.reduce(function (n, s) { return n + s.remaining; }, 0);
      if (!left) return null;
      var items = steps.map(function (s) {
        var what = s.reply ? "reply " + s.reply + " " + s.text
          : s.delay ? "delay " + s.delay
          : s.disconnect ? "disconnect"
          : "disconnect after " + fmtNum(s.disconnect_after_bytes) + " bytes";
        return h("li" + (s.remaining ? "" : ".muted"), { text: s.at + ": " + what + " (" + fmtNum(s.remaining) + " of " + fmtNum(s.times) + " left)" });
      });
      return h("section.panel.fault-plan", null, h("h2", { text: "Fault plan: " + fmtNum(left) + (left === 1 ? " use" : " uses") + " left" }),
        h("ol.small", null, items),
        btn("Clear plan", action(function () { return api("DELETE", "/mailboxes/" + seg(b.id) + "/faults"); },
          function () { return show("messages", { box: b, offset: 0 }).then(function () { notify("Fault plan cleared."); }); }), "btn-small"));
    }).catch(function () { return null; });
  }

  views.messages = function (current, arg) {
    var b = arg.box;
    return Promise.all([api("GET", "/mailboxes/" + seg(b.id) + "/messages", { query: { limit: PAGE, offset: arg.offset } }),
      faultPlan(b)]).then(function (r) {
      var page = r[0];
      var rows = page.data.map(function (m) {
        var open = function () { show("message", { box: b, id: m.id, offset: arg.offset }); };
        return h("tr" + (m.is_read ? "" : ".unread"), null,
          cell(m.is_read ? h("span.dot.dot-read", { title: "Read", "aria-label": "Read" }) : h("span.dot", { title: "Unread", "aria-label": "Unread" })),
          cell(h("button.link", { type: "button", text: m.subject || "(no subject)", on: { click: open } })),
          cell(m.from || m.envelope_from),
          cell(fmtTime(m.received_at), "nowrap"),
          cell(fmtBytes(m.size), "num"));
      });
      return [
        h("p.crumbs", null, h("button.link", { type: "button", text: "Mailboxes", on: { click: function () { show("mailboxes"); } } }), " / ", b.address),
        header(b.address, fmtNum(page.total) + " messages", [
          btn("Refresh", function () { show("messages", arg); }),
          btn("Purge all", function () { purge(b); }, "btn-danger-quiet")]),
        r[1],
        table(["", "Subject", "From", "Received", "Size"], rows, "No messages in this mailbox."),
        page.total ? pager(page, function (offset) { show("messages", { box: b, offset: offset }); }) : null];
    });
  };

  function purge(b) {
    dialog("Purge mailbox", [
      h("p", null, "Delete every message of ", h("strong", { text: b.address }), "? The mailbox itself stays."),
      h("p.uuid", null, h("span.muted", { text: "UUID " }), h("code", { text: b.id }))], "Delete all messages", true).then(function (ok) {
      if (!ok) return;
      action(function () { return api("DELETE", "/mailboxes/" + seg(b.id) + "/messages"); }, function (r) {
        return show("messages", { box: b, offset: 0 }).then(function () { notify(fmtNum(r && r.deleted) + " messages deleted."); });
      })();
    });
  }

  function download(path, filename) {
    return api("GET", path, { blob: true }).then(function (blob) {
      // Served as opaque bytes so that the browser saves and never renders them.
      var url = URL.createObjectURL(new Blob([blob], { type: "application/octet-stream" }));
      var a = h("a", { href: url, download: filename || "download" });
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(function () { URL.revokeObjectURL(url); }, 10000);
    });
  }

  views.message = function (current, arg) {
    var b = arg.box;
    var base = "/mailboxes/" + seg(b.id) + "/messages/" + seg(arg.id);
    return api("GET", base).then(function (m) {
      var back = function () { show("messages", { box: b, offset: arg.offset }); };
      var meta = [["From", m.from], ["Envelope from", m.envelope_from], ["To", m.envelope_to],
        ["Received", fmtTime(m.received_at)], ["Size", fmtBytes(m.size)],
        ["State", m.is_read ? "Read" + (m.read_at ? " " + fmtTime(m.read_at) : "") : "Unread"], ["ID", m.id]];
      var headers = m.headers && typeof m.headers === "object" ? m.headers : {};
      var headerRows = [];
      Object.keys(headers).forEach(function (name) {
        [].concat(headers[name]).forEach(function (value) {
          headerRows.push(h("tr", null, cell(h("code", { text: name })), cell(String(value), "wrap")));
        });
      });
      var attachments = Array.isArray(m.attachments) ? m.attachments : [];
      return [
        h("p.crumbs", null,
          h("button.link", { type: "button", text: "Mailboxes", on: { click: function () { show("mailboxes"); } } }), " / ",
          h("button.link", { type: "button", text: b.address, on: { click: back } }), " / message"),
        header(m.subject || "(no subject)", null, [
          btn(m.is_read ? "Mark unread" : "Mark read", action(function () {
            return api("PATCH", base, { body: { read: !m.is_read } });
          }, function () { return show("message", arg); })),
          btn("Download .eml", action(function () { return download(base + "/raw", "message-" + m.id + ".eml"); })),
          btn("Delete", function () {
            dialog("Delete message", [h("p", null, "Delete the message ", h("strong", { text: m.subject || "(no subject)" }), "?"),
              h("p.uuid", null, h("span.muted", { text: "UUID " }), h("code", { text: m.id }))], "Delete message", true).then(function (ok) {
              if (!ok) return;
              action(function () { return api("DELETE", "/mailboxes/" + seg(b.id) + "/messages/" + seg(m.id)); },
                function () { return show("messages", { box: b, offset: arg.offset }).then(function () { notify("Message deleted."); }); })();
            });
          }, "btn-danger-quiet")]),
        m.parse_warning ? h("p.warning", { text: "Parse warning: " + m.parse_warning }) : null,
        h("dl.meta", null, meta.map(function (row) { return [h("dt", { text: row[0] }), h("dd", { text: row[1] === undefined ? "–" : String(row[1]) })]; })),
        h("section.panel", null, h("h2", { text: "Text" }), h("pre.mail", { text: m.text || "" }) ),
        h("section.panel", null, h("h2", { text: "HTML source" }),
          h("p.small.muted", { text: "Shown as plain text. Mail HTML is never rendered here." }),
          h("pre.mail", { text: m.html || "", data: { html: "" } })),
        h("section.panel", null, h("h2", { text: "Attachments" }),
          attachments.length ? h("ul.attachments", null, attachments.map(function (a) {
            return h("li", null, h("span", { text: a.filename || "attachment-" + a.index }),
              h("span.muted.small", { text: (a.content_type || "") + " · " + fmtBytes(a.size) }),
              btn("Download", action(function () { return download(base + "/attachments/" + seg(a.index), a.filename || "attachment-" + a.index); }), "btn-small"));
          })) : h("p.empty", { text: "No attachments." })),
        h("section.panel", null, h("h2", { text: "Headers" }), table(["Name", "Value"], headerRows, "No headers.")),
      ];
    });
  };

  // ---- Logs ------------------------------------------------------------------

  function toInputTime(iso) {
    if (!iso) return "";
    var d = new Date(iso);
    if (isNaN(d.getTime())) return "";
    var local = new Date(d.getTime() - d.getTimezoneOffset() * 60000);
    return local.toISOString().slice(0, 16);
  }

  function logView(kind) {
    var state = logState[kind];
    var isAudit = kind === "audit";
    var query = { limit: PAGE, offset: state.offset, search: state.search, since: state.since };
    if (isAudit && state.role) query.role = state.role;
    if (!isAudit && state.outcome) query.outcome = state.outcome;
    return api("GET", isAudit ? "/audit-logs" : "/email-logs", { query: query }).then(function (page) {
      var search = h("input", { type: "search", value: state.search, placeholder: isAudit ? "Path, resource ID or client" : "Address, reason or message ID", maxLength: 200 });
      var since = h("input", { type: "datetime-local", value: toInputTime(state.since) });
      var choices = isAudit ? [["", "All roles"], ["agent", "agent"], ["operator", "operator"], ["unauthenticated", "unauthenticated"]]
        : [["", "All outcomes"], ["accepted", "accepted"], ["rejected", "rejected"], ["deferred", "deferred"]];
      var chosen = isAudit ? state.role : state.outcome;
      var select = h("select", null, choices.map(function (c) { return h("option", { value: c[0], text: c[1], selected: c[0] === chosen }); }));
      var form = h("form.inline-form", { on: { submit: function (e) {
        e.preventDefault();
        var sinceValue = "";
        if (since.value) {
          var d = new Date(since.value);
          if (isNaN(d.getTime())) return showError(new Error("The time is not valid."));
          sinceValue = d.toISOString();
        }
        state.search = search.value;
        state.since = sinceValue;
        state.offset = 0;
        if (isAudit) state.role = select.value; else state.outcome = select.value;
        show(kind);
      } } }, field("Search", search), field("Since", since), field(isAudit ? "Role" : "Outcome", select),
        h("button.btn.btn-primary", { type: "submit", text: "Apply" }));
      var rows = page.data.map(isAudit ? function (e) {
        return h("tr", null, cell(fmtTime(e.created_at), "nowrap"), cell(pill(e.role, e.role === "operator" ? "accent" : e.role === "agent" ? "ok" : "muted")),
          cell(h("code", { text: e.token_id })), cell(h("span.method", { text: e.method })), cell(e.path, "wrap"),
          cell(h("span.status.status-" + String(e.status).charAt(0), { text: String(e.status) })),
          cell(shortId(e.resource_id)), cell(e.user_agent, "wrap small"), cell(fmtNum(e.duration_ms) + " ms", "num"));
      } : function (e) {
        return h("tr", null, cell(fmtTime(e.created_at), "nowrap"),
          cell(pill(e.outcome, e.outcome === "accepted" ? "ok" : e.outcome === "rejected" ? "danger" : "warn")),
          cell(String(e.smtp_code)), cell(e.stage), cell(e.envelope_from, "wrap"), cell(e.envelope_to, "wrap"), cell(e.reason, "wrap small"),
          cell(e.remote_ip), cell(e.tls ? "TLS" : "plain"), cell(fmtBytes(e.size), "num"));
      });
      var columns = isAudit ? ["Time", "Role", "Token", "Method", "Path", "Status", "Resource", "Client", "Duration"]
        : ["Time", "Outcome", "Code", "Stage", "From", "To", "Reason", "Peer", "TLS", "Size"];
      return [header(isAudit ? "Agent audit" : "Email log", isAudit
        ? "API requests as the service saw them. Bodies, query strings and tokens are never recorded."
        : "SMTP recipient outcomes: rejections and completed deliveries."),
        h("section.panel", null, form),
        table(columns, rows, "No entries match these filters.", "log"),
        page.total ? pager(page, function (offset) { state.offset = offset; show(kind); }) : null];
    });
  }
  views.audit = function () { return logView("audit"); };
  views.email = function () { return logView("email"); };

  signinForm.elements.token.focus();
})();
