<?php
// A WebDAV server built from Debian's php-sabre-dav, the library Nextcloud
// serves its files with: one user's folder at /remote.php/dav/files/<user>/
// behind basic authentication. Its refusals carry Sabre's XML error bodies
// (<d:error> with <s:exception> and <s:message>), as a Nextcloud server's do.
// Run by support/sabre.py with `php -S`; settings come from the environment.
require_once 'Sabre/autoload.php';

class VelmorUsers extends Sabre\DAV\Auth\Backend\AbstractBasic {
    protected function validateUserPass($username, $password) {
        return $username === getenv('SABRE_USER') && $password === getenv('SABRE_PASSWORD');
    }
}

$server = new Sabre\DAV\Server(new Sabre\DAV\FS\Directory(getenv('SABRE_ROOT')));
$server->setBaseUri('/remote.php/dav/files/' . getenv('SABRE_USER') . '/');
$server->addPlugin(new Sabre\DAV\Auth\Plugin(new VelmorUsers(), 'velmor'));
$server->exec();
