-- The empty catalogue that every new catalogue is copied from.
CREATE TABLE IMAGES (
  IMAGEID  INTEGER NOT NULL,
  FILENAME VARCHAR(4096) NOT NULL
);
-- Not unique, so that no insert is ever refused for a repeated number.
CREATE INDEX IMAGES_IMAGEID ON IMAGES (IMAGEID);
