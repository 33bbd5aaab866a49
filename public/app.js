// Script of the landing page and the API reference. Everything that comes
// from the network is put into the page with textContent, never as markup.
"use strict";

(function () {
  var METHODS = ["get", "post", "patch", "delete"];
  var VERSION_RE = /^\d+\.\d+\.\d+$/;

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  // Text with `code` spans, as the contract's descriptions write them.
  function richText(tag, className, text) {
    var node = el(tag, className);
    String(text).split("`").forEach(function (part, i) {
      if (!part) return;
      node.appendChild(i % 2 ? el("code", null, part) : document.createTextNode(part));
    });
    return node;
  }

  // A path that may break after each slash on narrow screens.
  function pathNode(path) {
    var node = el("code", "path");
    path.split("/").forEach(function (part, i) {
      if (i > 0) {
        node.appendChild(document.createTextNode("/"));
        node.appendChild(document.createElement("wbr"));
      }
      if (part) node.appendChild(document.createTextNode(part));
    });
    return node;
  }

  // Copy buttons copy the text of the code element beside them.
  function setupCopy() {
    document.querySelectorAll("button.copy").forEach(function (button) {
      var label = button.textContent;
      var timer = 0;
      button.addEventListener("click", function () {
        var code = button.parentElement.querySelector("code");
        if (!code) return;
        var text = code.textContent;
        var done = function () {
          button.textContent = "Copied";
          button.classList.add("copied");
          clearTimeout(timer);
          timer = setTimeout(function () {
            button.textContent = label;
            button.classList.remove("copied");
          }, 1800);
        };
        var fail = function () {
          // Select the text so that the reader can copy it by hand.
          var range = document.createRange();
          range.selectNodeContents(code);
          var selection = window.getSelection();
          selection.removeAllRanges();
          selection.addRange(range);
          status(button, "The clipboard is not available here. The text is selected: press Ctrl+C (or ⌘C) to copy it.");
        };
        if (navigator.clipboard && navigator.clipboard.writeText) {
          navigator.clipboard.writeText(text).then(done, fail);
        } else {
          fail();
        }
      });
    });
  }

  // The fallback message goes right below the command it is about.
  function status(button, text) {
    var block = button.parentElement;
    var box = block.nextElementSibling;
    if (!box || !box.classList.contains("copy-status")) {
      box = el("p", "copy-status");
      box.setAttribute("role", "status");
      block.parentNode.insertBefore(box, block.nextSibling);
    }
    box.textContent = text;
  }

  // Tabs follow the WAI-ARIA pattern: arrows move between tabs (wrapping),
  // Home and End jump to the ends, and the focused tab is shown at once.
  function setupTabs() {
    document.querySelectorAll("[role=tablist]").forEach(function (list) {
      var tabs = Array.prototype.slice.call(list.querySelectorAll("[role=tab]"));
      function select(tab, focus) {
        tabs.forEach(function (t) {
          var on = t === tab;
          t.setAttribute("aria-selected", on ? "true" : "false");
          t.tabIndex = on ? 0 : -1;
          var panel = document.getElementById(t.getAttribute("aria-controls"));
          if (panel) panel.hidden = !on;
        });
        if (focus) tab.focus();
      }
      tabs.forEach(function (tab, i) {
        tab.addEventListener("click", function () { select(tab, false); });
        tab.addEventListener("keydown", function (event) {
          var next = -1;
          if (event.key === "ArrowRight" || event.key === "ArrowDown") next = (i + 1) % tabs.length;
          else if (event.key === "ArrowLeft" || event.key === "ArrowUp") next = (i - 1 + tabs.length) % tabs.length;
          else if (event.key === "Home") next = 0;
          else if (event.key === "End") next = tabs.length - 1;
          if (next < 0) return;
          event.preventDefault();
          select(tabs[next], true);
        });
      });
    });
  }

  // The download links name the version this page was built with; the
  // origin's latest.txt may know a newer one.
  function setupDownloads() {
    var links = document.querySelectorAll("a[data-os][data-arch]");
    if (!links.length) return;
    fetch("/releases/latest.txt", { cache: "no-store", credentials: "omit" })
      .then(function (response) { return response.ok ? response.text() : ""; })
      .then(function (text) {
        var version = text.trim();
        if (!VERSION_RE.test(version)) return;
        links.forEach(function (a) {
          a.href = "/releases/" + version + "/yav_" + a.dataset.os + "_" + a.dataset.arch;
        });
        document.querySelectorAll("[data-latest-version]").forEach(function (node) {
          node.textContent = "v" + version;
        });
      })
      .catch(function () { /* keep the built-in version */ });
  }

  // ---- API reference -----------------------------------------------------

  function resolve(doc, node, depth) {
    depth = depth || 0;
    if (!node || typeof node !== "object" || depth > 12) return node;
    if (typeof node.$ref === "string" && node.$ref.indexOf("#/") === 0) {
      var target = node.$ref.slice(2).split("/").reduce(function (obj, key) {
        key = key.replace(/~1/g, "/").replace(/~0/g, "~");
        return obj && Object.prototype.hasOwnProperty.call(obj, key) ? obj[key] : undefined;
      }, doc);
      return target === undefined ? node : resolve(doc, target, depth + 1);
    }
    return node;
  }

  // A schema with its references expanded, for showing as JSON.
  function expand(doc, node, depth) {
    if (depth > 8 || !node || typeof node !== "object") return node;
    node = resolve(doc, node, 0);
    if (Array.isArray(node)) return node.map(function (v) { return expand(doc, v, depth + 1); });
    var out = {};
    Object.keys(node).forEach(function (key) { out[key] = expand(doc, node[key], depth + 1); });
    return out;
  }

  function typeOf(schema) {
    if (!schema) return "";
    var type = Array.isArray(schema.type) ? schema.type.join(" | ") : schema.type || "";
    if (schema.format) type += " (" + schema.format + ")";
    if (schema.enum) type += ": " + schema.enum.join(", ");
    return type;
  }

  function requestExample(doc, operation) {
    var body = resolve(doc, operation.requestBody);
    var media = body && body.content && body.content["application/json"];
    if (!media) return null;
    if (media.example !== undefined) return media.example;
    if (media.examples) {
      var first = Object.keys(media.examples)[0];
      var ex = first && resolve(doc, media.examples[first]);
      if (ex && ex.value !== undefined) return ex.value;
    }
    var schema = resolve(doc, media.schema);
    if (schema && schema.example !== undefined) return schema.example;
    return expand(doc, media.schema, 0);
  }

  function renderOperation(doc, path, method, operation, shared) {
    var item = el("details", "endpoint");
    item.dataset.method = method;
    var summary = el("summary");
    summary.appendChild(el("span", "method method-" + method, method.toUpperCase()));
    summary.appendChild(pathNode(path));
    summary.appendChild(el("span", "summary-text", operation.summary || ""));
    item.appendChild(summary);

    var body = el("div", "endpoint-body");
    if (operation.description) body.appendChild(richText("p", "description", operation.description));

    var params = shared.concat(operation.parameters || []).map(function (p) { return resolve(doc, p); })
      .filter(function (p) { return p && p.name; });
    if (params.length) {
      body.appendChild(el("h4", null, "Parameters"));
      var table = el("table", "params");
      var head = el("tr");
      ["Name", "In", "Description"].forEach(function (h) {
        var th = el("th", null, h); th.scope = "col"; head.appendChild(th);
      });
      table.appendChild(el("thead")).appendChild(head);
      var tbody = table.appendChild(el("tbody"));
      params.forEach(function (p) {
        var row = el("tr");
        var name = el("td");
        name.appendChild(el("code", null, p.name + (p.required ? "*" : "")));
        row.appendChild(name);
        row.appendChild(el("td", null, p.in || ""));
        row.appendChild(p.description ? richText("td", null, p.description) : el("td", null, typeOf(resolve(doc, p.schema))));
        tbody.appendChild(row);
      });
      body.appendChild(table);
    }

    var example = requestExample(doc, operation);
    if (example !== null) {
      body.appendChild(el("h4", null, "Request body"));
      var pre = el("pre", "code");
      pre.appendChild(el("code", null, JSON.stringify(example, null, 2)));
      body.appendChild(pre);
    }

    var responses = operation.responses || {};
    var codes = Object.keys(responses);
    if (codes.length) {
      body.appendChild(el("h4", null, "Responses"));
      var list = el("dl", "responses");
      codes.forEach(function (code) {
        var response = resolve(doc, responses[code]) || {};
        list.appendChild(el("dt", "status status-" + String(code).charAt(0), code));
        list.appendChild(richText("dd", null, response.description || ""));
      });
      body.appendChild(list);
    }
    item.appendChild(body);
    return item;
  }

  function setupReference() {
    var box = document.querySelector("[data-endpoints]");
    var notice = document.querySelector("[data-endpoints-status]");
    if (!box) return;
    fetch("/openapi.json", { cache: "no-cache", credentials: "omit" })
      .then(function (response) {
        if (!response.ok) throw new Error("HTTP " + response.status);
        return response.json();
      })
      .then(function (doc) {
        if (!doc || typeof doc.paths !== "object" || doc.paths === null) throw new Error("no paths");
        var count = 0;
        Object.keys(doc.paths).forEach(function (path) {
          var item = resolve(doc, doc.paths[path]) || {};
          var shared = item.parameters || [];
          Object.keys(item).forEach(function (method) {
            if (METHODS.indexOf(method) < 0 || !item[method]) return;
            box.appendChild(renderOperation(doc, path, method, item[method], shared));
            count++;
          });
        });
        if (notice) {
          notice.textContent = count + " operations from the contract. Select one to see its parameters and responses.";
          notice.classList.add("loaded");
        }
      })
      .catch(function () {
        if (!notice) return;
        notice.textContent = "";
        notice.classList.add("failed");
        notice.appendChild(document.createTextNode("The API contract could not be loaded. Read it directly at "));
        var link = el("a", null, "/openapi.json");
        link.href = "/openapi.json";
        notice.appendChild(link);
        notice.appendChild(document.createTextNode("."));
      });
  }

  function start() {
    setupCopy();
    setupTabs();
    setupDownloads();
    setupReference();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
