-- The name cache as an administrator would write it in SQL over the
-- directory's tables on PostgreSQL, line for line what admin_names.sql gives
-- on SQLite: one line per live person document, its note ID right-aligned in
-- 12 characters and its full name, joined from FirstName, MiddleInitial and
-- LastName, each part and the whole trimmed (spaces on the left; spaces,
-- tabs, CRs and LFs on the right), runs of spaces squeezed.  The directory is
-- the one database of the file (psql -v db=DB_ID, default 1).
\if :{?db}
\else
\set db 1
\endif
WITH parts AS (
    SELECT i.note_id,
           max(CASE WHEN lower(i.name) = 'form' THEN convert_from(i.value, 'UTF8') END) AS form,
           max(CASE WHEN lower(i.name) = 'firstname' THEN convert_from(i.value, 'UTF8') END) AS first,
           max(CASE WHEN lower(i.name) = 'middleinitial' THEN convert_from(i.value, 'UTF8') END) AS middle,
           max(CASE WHEN lower(i.name) = 'lastname' THEN convert_from(i.value, 'UTF8') END) AS last
    FROM nnotes.items AS i
    JOIN nnotes.notes AS n ON n.db_id = i.db_id AND n.note_id = i.note_id
    WHERE i.db_id = :db AND NOT n.deleted AND n.class = 1 AND i.summary
    GROUP BY i.note_id
), joined AS (
    SELECT note_id,
           rtrim(ltrim(
               rtrim(ltrim(first, ' '), ' ' || chr(9) || chr(10) || chr(13)) || ' ' ||
               rtrim(ltrim(coalesce(middle, ''), ' '), ' ' || chr(9) || chr(10) || chr(13)) || ' ' ||
               rtrim(ltrim(last, ' '), ' ' || chr(9) || chr(10) || chr(13)), ' '),
               ' ' || chr(9) || chr(10) || chr(13)) AS name
    FROM parts
    WHERE form = 'Person' COLLATE "C" AND first IS NOT NULL AND last IS NOT NULL
)
SELECT lpad(note_id::text, 12) || ' ' || regexp_replace(name, '  +', ' ', 'g')
FROM joined ORDER BY note_id;
