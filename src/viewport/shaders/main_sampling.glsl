// Cones, hemispheres and spheres with their densities.
vec3 sample_cone_uniform(vec2 r,float cmax){
  float c=clamp(1.0-(1.0-cmax)*r.y,0.0,1.0);
  float s=sqrt(1.0-c*c);
  float phi=PI2*r.x;
  return vec3(cos(phi)*s,sin(phi)*s,c);
}
float pdf_cone_uniform(float cmax){return cmax>=1.0?0.0:1.0/(PI2*(1.0-cmax));}
vec3 sample_hemi_cos(vec2 r){
  float phi=PI2*r.x;
  float s=sqrt(r.y);
  return vec3(cos(phi)*s,sin(phi)*s,sqrt(1.0-r.y));
}
float pdf_hemi_cos(vec3 w){return w.z*INV_PI;}
vec3 sample_sphere_uniform(vec2 r){
  float z=1.0-2.0*r.y;
  float s=sqrt(max(1.0-z*z,0.0));
  float phi=PI2*r.x;
  return vec3(cos(phi)*s,sin(phi)*s,z);
}
float pdf_sphere_uniform(){return INV_PI4;}
